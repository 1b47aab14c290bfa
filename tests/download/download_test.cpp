// The download against a real nginx (tests/download/served.sh starts it, with the
// fault proxy in front of it), under Wine: the fault table, resuming, mirrors,
// the folder, cancel and time-outs, HTTPS and the user's proxy. Every test works
// with its own LOCALAPPDATA and its own id at the fault proxy, whose count of the
// bytes it sent shows what was transferred.
#include <windows.h>
#include <gtest/gtest.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quev_client.h"
#include "wintest.h"

namespace {

using namespace std::chrono_literals;
using quev::client::Download;
using quev::client::DownloadOptions;
using quev::client::Release;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

const std::uint64_t kSize = std::strtoull(env("QUEV_TEST_RELEASE_SIZE").c_str(), nullptr, 10);
const std::string kFile = env("QUEV_TEST_RELEASE_FILE");
const std::string kSha256 = env("QUEV_TEST_RELEASE_SHA256");
const std::string kProxy = "127.0.0.1:" + env("QUEV_TEST_PROXY_PORT");

// The release's file at the fault proxy, broken as `faults` says, counted under `id`.
std::string at(const std::string& id, const std::string& faults = "-") {
    return "http://" + kProxy + "/f/" + id + "/" + faults + "/" + kFile;
}

Release release(std::vector<std::string> urls) {
    Release r;
    r.version = "0.8.157";
    r.fileName = kFile;
    r.size = kSize;
    r.sha256 = kSha256;
    r.urls = std::move(urls);
    return r;
}

// A GET with WinHTTP on its own (not the code under test), for the proxy's counts.
std::string fetchText(const std::wstring& host, INTERNET_PORT port, const std::wstring& path) {
    std::string out;
    HINTERNET s = WinHttpOpen(L"download-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET c = s ? WinHttpConnect(s, host.c_str(), port, 0) : nullptr;
    HINTERNET r = c ? WinHttpOpenRequest(c, L"GET", path.c_str(), nullptr, nullptr, nullptr, 0) : nullptr;
    if (r && WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0) && WinHttpReceiveResponse(r, nullptr)) {
        char buffer[4096];
        DWORD got = 0;
        while (WinHttpReadData(r, buffer, sizeof buffer, &got) && got > 0) out.append(buffer, got);
    }
    for (HINTERNET h : {r, c, s})
        if (h) WinHttpCloseHandle(h);
    return out;
}

// What the fault proxy saw of an id.
struct Seen {
    int requests = 0, proxied = 0, tunnels = 0;
    std::vector<std::string> ranges, ifRanges;
    std::vector<std::uint64_t> bodies;
    std::uint64_t bytes() const {
        std::uint64_t n = 0;
        for (auto b : bodies) n += b;
        return n;
    }
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

Seen seen(const std::string& id) {
    const std::string text = fetchText(L"127.0.0.1", INTERNET_PORT(std::atoi(env("QUEV_TEST_PROXY_PORT").c_str())),
                                       wide("/_stats/" + id));
    Seen s;
    std::stringstream in(text);
    std::string key, value;
    while (in >> key) {
        std::getline(in, value);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (key == "requests") s.requests = std::stoi(value);
        if (key == "proxied") s.proxied = std::stoi(value);
        if (key == "tunnels") s.tunnels = std::stoi(value);
        if (key == "ranges") s.ranges = split(value);
        if (key == "if-range") s.ifRanges = split(value);
        if (key == "bodies")
            for (const std::string& b : split(value)) s.bodies.push_back(std::stoull(b));
    }
    return s;
}

// Each test downloads into a LOCALAPPDATA of its own, with short time-outs and
// pauses that are recorded instead of waited.
class DownloadTest : public testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name holds "/": one folder of it all the same.
        std::wstring dir = wintest::testDir();
        for (std::size_t i = 5; i < dir.size(); ++i)
            if (dir[i] == L'/') dir[i] = L'_';
        root = wintest::freshDir(dir);
        localAppData.emplace(L"LOCALAPPDATA", root);
        options.allowPlainHttp = true;
        options.connectTimeout = 3s;
        options.readTimeout = 1500ms;
        options.totalTimeout = 60s;
        options.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        options.random = [] { return std::uint64_t(0x5DEECE66Dull); };
    }
    std::wstring folder() const { return root + L"\\MireloCloud\\QuevClient\\downloads"; }
    std::wstring partial() const { return folder() + L"\\" + wide(kSha256) + L".partial"; }
    std::wstring finalFile() const { return folder() + L"\\" + wide(kFile); }
    // No file but the partial may stand in the folder after a failure.
    void expectNothingHandedOver(const Download& d) {
        EXPECT_TRUE(d.file.empty());
        EXPECT_FALSE(wintest::fileExists(finalFile()));
    }
    void expectDownloaded(const Download& d) {
        ASSERT_TRUE(d.ok()) << d.error;
        EXPECT_EQ(d.file, finalFile());
        const auto bytes = wintest::readFile(d.file);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), kSize);
        EXPECT_FALSE(wintest::fileExists(partial()));
    }

    std::wstring root;
    std::optional<wintest::ScopedEnv> localAppData;
    DownloadOptions options;
    std::vector<std::chrono::milliseconds> pauses;
};

const std::uint64_t kHalf = kSize / 2;
constexpr std::uint64_t kMiB = 1 << 20;

// The fault table: each row a fault the proxy makes, and what the download must
// come to. A failed row hands nothing over, and its partial is never taken for a
// whole file.
struct Row {
    const char* name;
    std::string faults;
    bool ok;
    const char* error;  // a part of the error's text, for a row that fails
    int requests;       // what the proxy counted (0: not checked)
};

class DownloadFaults : public DownloadTest, public testing::WithParamInterface<Row> {};

TEST_P(DownloadFaults, EndsInTheRowsOutcome) {
    const Row& row = GetParam();
    options.triesPerPlace = 3;
    const Download d = quev::client::download(release({at(row.name, row.faults)}), options);
    const Seen s = seen(row.name);
    if (row.requests) {
        EXPECT_EQ(s.requests, row.requests);
    }
    if (row.ok) {
        expectDownloaded(d);
    } else {
        EXPECT_FALSE(d.ok());
        EXPECT_NE(d.error.find(row.error), std::string::npos) << d.error;
        EXPECT_NE(
            d.error.find("could not download the update 0.8.157 (" + kFile + "): " + at(row.name, row.faults)),
            std::string::npos)
            << d.error;
        expectNothingHandedOver(d);
    }
    // Never more bytes than the release's size written, whatever was sent.
    if (wintest::fileExists(partial())) {
        EXPECT_LE(wintest::readFile(partial())->size(), kSize);
    }
}

const std::string half = std::to_string(kSize / 2);
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadFaults,
    testing::Values(Row{"plain", "-", true, "", 1}, Row{"cut-once", "cut=" + half + ",times=1", true, "", 2},
                    Row{"cut-every-1MB", "cut=1000000", true, "", 5},
                    Row{"stalled-once", "stall=" + half + ",times=1", true, "", 2},
                    Row{"stalled", "stall=0", false, "no data for 1.5 s after 0 of", 3},
                    Row{"wrong-bytes", "flip=12345", false, "the file there is not the release: its SHA-256 is", 1},
                    Row{"longer", "extra=1000", false, "it is not the release: the server sends", 1},
                    Row{"not-found", "status=404", false, "the server answered 404", 1},
                    Row{"server-error", "status=500", false, "the server answered 500 Fault (3 tries)", 3},
                    Row{"unavailable-once", "status=503,retry-after=2,times=1", true, "", 2},
                    Row{"unavailable-date", "status=503,retry-after=date+3,times=1", true, "", 2},
                    Row{"redirect-loop", "redirect=loop", false,
                        "it redirects more than 5 times (a redirect loop?)", 6},
                    Row{"redirect-once", "redirect=once", true, "", 2},
                    Row{"no-ranges-cut", "no-ranges,cut=" + half + ",times=1", true, "", 2}),
    [](const testing::TestParamInfo<Row>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    });

TEST_F(DownloadTest, ACutDownloadResumesWithARangeAndTransfersOnlyTheMissingHalf) {
    const Download d = quev::client::download(release({at("resume", "cut=" + half + ",times=1")}), options);
    expectDownloaded(d);
    const Seen s = seen("resume");
    ASSERT_EQ(s.requests, 2);
    EXPECT_EQ(s.ranges[0], "-");
    EXPECT_EQ(s.ranges[1], "bytes=" + half + "-");
    EXPECT_NE(s.ifRanges[1], "-");  // nginx's ETag
    EXPECT_EQ(s.bodies[0], kHalf);
    EXPECT_LE(s.bodies[1], kSize - kHalf + kMiB);
    EXPECT_EQ(d.received, kSize);
    EXPECT_TRUE(pauses.empty() || pauses[0] == 0ms);  // a try that brought bytes goes on at once
}

TEST_F(DownloadTest, AServerThatIgnoresRangesSendsAllAgainAndTheFileIsWhole) {
    const Download d =
        quev::client::download(release({at("whole", "no-ranges,cut=" + half + ",times=1")}), options);
    expectDownloaded(d);
    const Seen s = seen("whole");
    ASSERT_EQ(s.requests, 2);
    EXPECT_EQ(s.bodies[1], kSize);
}

TEST_F(DownloadTest, ARestartedClientGoesOnFromThePartialWithIfRange) {
    // The first client ends (cancels) once half has come.
    std::atomic<bool> cancel{false};
    options.cancel = &cancel;
    options.progress = [&](const quev::client::DownloadProgress& p) {
        if (p.done >= kHalf) cancel = true;
    };
    const Download first = quev::client::download(release({at("restart")}), options);
    EXPECT_TRUE(first.cancelled);
    expectNothingHandedOver(first);
    ASSERT_TRUE(wintest::fileExists(partial()));
    const std::uint64_t kept = wintest::readFile(partial())->size();
    EXPECT_GE(kept, kHalf);
    EXPECT_LT(kept, kSize);

    options.cancel = nullptr;
    options.progress = nullptr;
    const Download second = quev::client::download(release({at("restart")}), options);
    expectDownloaded(second);
    EXPECT_EQ(second.received, kSize - kept);
    const Seen s = seen("restart");
    ASSERT_EQ(s.requests, 2);
    EXPECT_EQ(s.ranges[1], "bytes=" + std::to_string(kept) + "-");
    EXPECT_NE(s.ifRanges[1], "-");
    EXPECT_LE(s.bodies[1], kSize - kept);
}

TEST_F(DownloadTest, ADownloadThatIsThereAlreadyIsTakenWithoutARequest) {
    expectDownloaded(quev::client::download(release({at("twice")}), options));
    const Download again = quev::client::download(release({at("twice")}), options);
    expectDownloaded(again);
    EXPECT_EQ(again.received, 0u);
    EXPECT_EQ(seen("twice").requests, 1);
}

TEST_F(DownloadTest, APartialOfOtherBytesIsFetchedAgainWholeOnceItsChecksumFails) {
    // A partial from before whose bytes are not the release's: the range after
    // it makes a file of the right size with the wrong SHA-256.
    wintest::put(partial(), std::string(std::size_t(kHalf), 'x'));
    const Download d = quev::client::download(release({at("stale")}), options);
    expectDownloaded(d);
    const Seen s = seen("stale");
    ASSERT_EQ(s.requests, 2);
    EXPECT_EQ(s.ranges[0], "bytes=" + half + "-");
    EXPECT_EQ(s.ranges[1], "-");
}

TEST_F(DownloadTest, OlderDownloadsAndPartialsAreRemoved) {
    wintest::put(folder() + L"\\quev-setup-0.8.150.exe", "old");
    wintest::put(folder() + L"\\" + std::wstring(64, L'a') + L".partial", "old partial");
    expectDownloaded(quev::client::download(release({at("clean")}), options));
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW f;
    HANDLE h = FindFirstFileW((folder() + L"\\*").c_str(), &f);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do
        if (!(f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(f.cFileName);
    while (FindNextFileW(h, &f));
    FindClose(h);
    EXPECT_EQ(names, std::vector<std::wstring>{wide(kFile)});
}

TEST_F(DownloadTest, MirrorsAreTriedInOrderAfterAPlaceThatFails) {
    const Download d = quev::client::download(
        release({at("mirror-a", "status=404"), at("mirror-b", "flip=7"), at("mirror-c")}), options);
    expectDownloaded(d);
    EXPECT_EQ(seen("mirror-a").requests, 1);
    EXPECT_EQ(seen("mirror-b").requests, 1);
    EXPECT_EQ(seen("mirror-c").requests, 1);
}

TEST_F(DownloadTest, EveryPlaceFailingNamesEachWithWhatItDid) {
    const Download d =
        quev::client::download(release({at("all-a", "status=404"), at("all-b", "status=403")}), options);
    EXPECT_EQ(d.error, "could not download the update 0.8.157 (" + kFile + "): " + at("all-a", "status=404") +
                           ": the server answered 404 Fault; " + at("all-b", "status=403") +
                           ": the server answered 403 Fault");
    expectNothingHandedOver(d);
}

TEST_F(DownloadTest, RetriesBackOffWithJitterAndObeyRetryAfter) {
    options.triesPerPlace = 4;
    options.firstRetryDelay = 1000ms;
    options.maxRetryDelay = 3000ms;
    options.random = [] { return std::uint64_t(~0ull); };
    const Download d = quev::client::download(release({at("backoff", "status=500")}), options);
    EXPECT_FALSE(d.ok());
    // Full jitter: each pause at most the bound of its try (1 s, 2 s, 3 s capped).
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_LE(pauses[0], 1000ms);
    EXPECT_LE(pauses[1], 2000ms);
    EXPECT_LE(pauses[2], 3000ms);

    pauses.clear();
    expectDownloaded(quev::client::download(release({at("after", "status=503,retry-after=7,times=1")}), options));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{7000ms});
}

TEST_F(DownloadTest, ARetryAfterBeyondTheCapEndsTheTriesAndIsGivenToTheNextCheck) {
    options.maxRetryAfter = 10min;
    const Download d = quev::client::download(release({at("later", "status=503,retry-after=3600")}), options);
    EXPECT_FALSE(d.ok());
    EXPECT_NE(d.error.find("the server answered 503 Fault, and asks to be asked again in 3600 s"),
              std::string::npos)
        << d.error;
    EXPECT_EQ(d.retryAfter, 3600);
    EXPECT_EQ(seen("later").requests, 1);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(DownloadTest, NothingAnswersAtAClosedPort) {
    const std::string closed = "http://127.0.0.1:" + env("QUEV_TEST_CLOSED_PORT") + "/" + kFile;
    options.triesPerPlace = 2;
    const Download d = quev::client::download(release({closed}), options);
    EXPECT_NE(d.error.find(closed + ": no connection to the server could be made"), std::string::npos) << d.error;
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(DownloadTest, ACancelFromAnotherThreadEndsAStalledDownloadAtOnce) {
    std::atomic<bool> cancel{false};
    options.cancel = &cancel;
    options.readTimeout = 60s;
    std::thread canceller([&] {
        std::this_thread::sleep_for(500ms);
        cancel = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    const Download d = quev::client::download(release({at("cancel", "stall=" + half)}), options);
    canceller.join();
    EXPECT_LT(wintest::msSince(t0), 10000);
    EXPECT_TRUE(d.cancelled);
    EXPECT_NE(d.error.find("the download was cancelled"), std::string::npos) << d.error;
    expectNothingHandedOver(d);
    // What came is kept for the next download, but for the read under way (at
    // most 1 MiB).
    const std::uint64_t kept = wintest::readFile(partial())->size();
    EXPECT_LE(kept, kHalf);
    EXPECT_GE(kept + kMiB, kHalf);
}

TEST_F(DownloadTest, TheWholeDownloadsTimeOutEndsIt) {
    options.readTimeout = 60s;
    options.totalTimeout = 2s;
    const auto t0 = std::chrono::steady_clock::now();
    const Download d = quev::client::download(release({at("total", "stall=1000")}), options);
    EXPECT_LT(wintest::msSince(t0), 15000);
    EXPECT_FALSE(d.cancelled);
    EXPECT_NE(d.error.find("the download took longer than its limit of 2 s"), std::string::npos) << d.error;
}

TEST_F(DownloadTest, PlainHttpIsRefusedUnlessAllowed) {
    options.allowPlainHttp = false;
    const Download d = quev::client::download(release({at("plain-refused")}), options);
    EXPECT_NE(d.error.find(at("plain-refused") + ": not HTTPS, and plain HTTP is not allowed"), std::string::npos)
        << d.error;
    EXPECT_EQ(seen("plain-refused").requests, 0);
}

TEST_F(DownloadTest, AReleaseThatCannotBeNamedIsRefusedBeforeAnyRequest) {
    Release r = release({at("bad-name")});
    r.fileName = "..\\quev-setup.exe";
    EXPECT_NE(quev::client::download(r, options).error.find("is not a plain name"), std::string::npos);
    r = release({at("bad-name")});
    r.sha256 = "ABC";
    EXPECT_NE(quev::client::download(r, options).error.find("SHA-256"), std::string::npos);
    EXPECT_EQ(seen("bad-name").requests, 0);
}

// Links the served.sh set up from the Unix side, where Wine can make them: the
// download folder a link to another folder, and a partial that is a link to a
// file elsewhere.
TEST_F(DownloadTest, NeverThroughALink) {
    const std::string served = env("QUEV_TEST_SERVED");
    auto windowsPath = [](std::string unix) {
        for (char& c : unix)
            if (c == '/') c = '\\';
        return wide("Z:" + unix);
    };
    {
        wintest::ScopedEnv linked(L"LOCALAPPDATA", windowsPath(served + "/linked-folder"));
        const Download d = quev::client::download(release({at("link-folder")}), options);
        EXPECT_NE(d.error.find("is a link to another place, and downloads never go through a link"),
                  std::string::npos)
            << d.error;
    }
    {
        wintest::ScopedEnv linked(L"LOCALAPPDATA", windowsPath(served + "/linked-partial"));
        const Download d = quev::client::download(release({at("link-file")}), options);
        EXPECT_NE(d.error.find("is a link to another file, and downloads never go through a link"),
                  std::string::npos)
            << d.error;
    }
    EXPECT_EQ(seen("link-folder").requests, 0);
    EXPECT_EQ(seen("link-file").requests, 0);
    EXPECT_EQ(wintest::readFile(windowsPath(served + "/elsewhere/target.txt")), std::optional<std::string>("keep"));
}

TEST_F(DownloadTest, ProgressTellsTheBytesAndTheSteps) {
    std::vector<quev::client::DownloadProgress> seenProgress;
    options.progress = [&](const quev::client::DownloadProgress& p) { seenProgress.push_back(p); };
    expectDownloaded(
        quev::client::download(release({at("progress", "status=503,retry-after=1,times=1")}), options));
    ASSERT_FALSE(seenProgress.empty());
    using Step = quev::client::DownloadStep;
    bool waited = false, received = false;
    std::uint64_t last = 0;
    for (const auto& p : seenProgress) {
        EXPECT_EQ(p.total, kSize);
        EXPECT_GE(p.done, last);
        last = p.done;
        waited = waited || (p.step == Step::waiting && p.wait == 1000ms);
        received = received || p.step == Step::receiving;
    }
    EXPECT_TRUE(waited);
    EXPECT_TRUE(received);
    EXPECT_EQ(seenProgress.back().step, Step::verifying);
    EXPECT_EQ(seenProgress.back().done, kSize);
}

// HTTPS: nginx with a certificate from a throw-away authority, which the test
// trusts in its own Wine prefix alone (the user's root store of this prefix),
// and one from another authority that nobody trusts.
void trustTestAuthority() {
    const auto der = wintest::readFile(wide("Z:" + env("QUEV_TEST_CA_DER")));
    ASSERT_TRUE(der);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    ASSERT_TRUE(store);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE*>(der->data()), DWORD(der->size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
}

std::string https(const char* portVariable, const std::string& path) {
    return "https://127.0.0.1:" + env(portVariable) + path;
}

class DownloadHttps : public DownloadTest {
protected:
    static void SetUpTestSuite() { trustTestAuthority(); }
};

TEST_F(DownloadHttps, ACertificateFromATrustedAuthorityDownloads) {
    options.allowPlainHttp = false;
    expectDownloaded(quev::client::download(release({https("QUEV_TEST_HTTPS_PORT", "/" + kFile)}), options));
}

TEST_F(DownloadHttps, ACertificateWindowsDoesNotTrustIsRefusedAndNotTriedAgain) {
    options.allowPlainHttp = false;
    const std::string url = https("QUEV_TEST_UNTRUSTED_PORT", "/" + kFile);
    const Download d = quev::client::download(release({url}), options);
    // Windows names the reason (an authority it does not trust); Wine's WinHTTP
    // tells only that the secure connection failed.
    const bool named = d.error.find(url + ": the server's certificate is not from an authority Windows trusts") !=
                       std::string::npos;
    const bool failed =
        d.error.find(url + ": the secure connection to the server could not be made") != std::string::npos;
    EXPECT_TRUE(named || failed) << d.error;
    EXPECT_TRUE(pauses.empty());
    expectNothingHandedOver(d);
}

TEST_F(DownloadHttps, ARedirectFromHttpsToPlainHttpIsRefusedEvenWhenPlainHttpIsAllowed) {
    const std::string url = https("QUEV_TEST_HTTPS_PORT", "/to-plain/" + kFile);
    const Download d = quev::client::download(release({url}), options);
    EXPECT_NE(d.error.find(url + ": it redirects to plain HTTP"), std::string::npos) << d.error;
    expectNothingHandedOver(d);
}

// The user's proxy settings, as Internet Options writes them in this prefix: a
// fixed proxy (the fault proxy, which sends every request to nginx). The
// release's host exists nowhere else, so only a download through the proxy
// arrives.
class DownloadProxy : public DownloadTest {
protected:
    static void SetUpTestSuite() { trustTestAuthority(); }
    void SetUp() override {
        DownloadTest::SetUp();
        setProxy(kProxy);
    }
    void TearDown() override { setProxy(""); }

    static void setProxy(const std::string& proxy) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                                  L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections",
                                  0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // DefaultConnectionSettings: version, a change count, the flags (1 direct,
        // 2 a fixed proxy), then the proxy, the bypass list and the script's URL,
        // each a length and its bytes.
        std::string blob;
        auto dword = [&](DWORD v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
        auto text = [&](const std::string& s) {
            dword(DWORD(s.size()));
            blob += s;
        };
        dword(0x46);
        dword(GetTickCount());
        dword(proxy.empty() ? 1 : 3);
        text(proxy);
        text("");
        text("");
        blob.append(32, '\0');
        EXPECT_EQ(RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                            0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        const DWORD enable = proxy.empty() ? 0 : 1;
        RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
        const std::wstring server = wide(proxy);
        RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                       DWORD((server.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
};

TEST_F(DownloadProxy, AReleaseReachableOnlyThroughTheUsersProxyDownloads) {
    const std::string url = "http://release.invalid/f/proxied/-/" + kFile;
    const Download d = quev::client::download(release({url}), options);
    expectDownloaded(d);
    EXPECT_EQ(seen("proxied").proxied, 1);
}

TEST_F(DownloadProxy, HttpsGoesThroughTheProxyInATunnel) {
    // The proxy tunnels every CONNECT to nginx's server for release.invalid,
    // which has a certificate of that name.
    const int before = seen("").tunnels;
    options.allowPlainHttp = false;
    expectDownloaded(quev::client::download(release({"https://release.invalid/" + kFile}), options));
    EXPECT_EQ(seen("").tunnels, before + 1);
}

TEST_F(DownloadProxy, WithoutTheProxyTheSameReleaseIsNotFound) {
    setProxy("");
    options.triesPerPlace = 1;
    const std::string url = "http://release.invalid/f/unproxied/-/" + kFile;
    const Download d = quev::client::download(release({url}), options);
    EXPECT_FALSE(d.ok());
    EXPECT_NE(d.error.find(url + ": the server's name was not found"), std::string::npos) << d.error;
    EXPECT_EQ(seen("unproxied").requests, 0);
}

}  // namespace
