// The download tests' fault proxy: a small HTTP server on 127.0.0.1 that stands
// between the client under test and the test's nginx and breaks the answers on
// request. Built for the build machine (Linux); one connection is one request
// (it answers "Connection: close").
//
//   fault-proxy --free-port            prints a port nothing listens on now
//   fault-proxy PORT_FILE PLAIN_PORT TLS_PORT
//                                      serves until it is ended, its port in PORT_FILE
//
// A request for /f/<id>/<faults>/<path> is sent to nginx (PLAIN_PORT) as <path>,
// broken as <faults> says: a comma-separated list of
//   cut=N          the connection closed after N bytes of the answer's body
//   stall=N        after N bytes of the body nothing more is sent (until the
//                  client closes, or 60 s)
//   flip=N         the body's byte N inverted
//   extra=N        N bytes more than the file, Content-Length grown to match
//   no-ranges      Range and If-Range taken out of the request (nginx sends all)
//   status=N       an answer of status N without a body, instead of nginx's
//   retry-after=V  with status: a Retry-After of V seconds, or date+V for an
//                  HTTP date V seconds from now
//   redirect=loop  a redirect to the same URL; redirect=once a redirect to
//                  <path> (relative, without the faults)
//   times=K        only the first K requests of <id> are broken (default: all);
//                  no-ranges and extra hold for every request
//   - (nothing)    no fault
// A request in absolute form (as to a forward proxy: "GET http://any.host/...")
// is served the same way and counted as proxied; CONNECT opens a tunnel to
// nginx's TLS port (TLS_PORT) whatever host it names.
// GET /_stats/<id> answers what the proxy saw of <id>, one line each:
//   requests N / proxied N / ranges <Range of each request, "-" for none> /
//   if-range <If-Range of each request, "-" for none> / bodies <body bytes sent per request>
// and "tunnels N" for the CONNECT tunnels of all ids.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Seen {
    int requests = 0, proxied = 0;
    std::vector<std::string> ranges, ifRanges;
    std::vector<std::uint64_t> bodies;
};
std::mutex seenLock;
std::map<std::string, Seen> seen;
int tunnels = 0;
int plainPort = 0, tlsPort = 0;

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}
bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The head of a request or an answer (up to the blank line), and what came after
// it in the same reads.
bool readHead(int fd, std::string& head, std::string& rest) {
    std::string buffer;
    char chunk[8192];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        if (buffer.size() > 65536) return false;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        buffer.append(chunk, std::size_t(n));
    }
    const std::size_t end = buffer.find("\r\n\r\n") + 4;
    head = buffer.substr(0, end);
    rest = buffer.substr(end);
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The header lines of a head (after its first line), as name (lower case) and value.
std::vector<std::pair<std::string, std::string>> headers(const std::string& head) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = head.find("\r\n") + 2;
    while (at < head.size()) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.emplace_back(lower(line.substr(0, colon)), value);
    }
    return out;
}

std::string header(const std::string& head, const std::string& name) {
    for (const auto& [n, v] : headers(head))
        if (n == name) return v;
    return {};
}

std::string httpDate(std::time_t t) {
    char out[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

struct Faults {
    std::optional<std::uint64_t> cut, stall, flip, extra;
    bool noRanges = false;
    int status = 0;
    std::string retryAfter, redirect;
    int times = -1;
};

Faults parseFaults(const std::string& text) {
    Faults f;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "cut") f.cut = std::stoull(value);
        else if (key == "stall") f.stall = std::stoull(value);
        else if (key == "flip") f.flip = std::stoull(value);
        else if (key == "extra") f.extra = std::stoull(value);
        else if (key == "no-ranges") f.noRanges = true;
        else if (key == "status") f.status = std::stoi(value);
        else if (key == "retry-after") f.retryAfter = value;
        else if (key == "redirect") f.redirect = value;
        else if (key == "times") f.times = std::stoi(value);
    }
    return f;
}

void answer(int fd, int status, const std::string& extraHeaders, const std::string& body = {}) {
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " Fault\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
}

std::string statsOf(const std::string& id) {
    std::lock_guard<std::mutex> lock(seenLock);
    const Seen& s = seen[id];
    auto list = [](const auto& items) {
        std::string out;
        for (const auto& i : items) {
            std::string text;
            if constexpr (std::is_same_v<std::decay_t<decltype(i)>, std::string>) text = i.empty() ? "-" : i;
            else text = std::to_string(i);
            out += (out.empty() ? "" : ",") + text;
        }
        return out;
    };
    return "requests " + std::to_string(s.requests) + "\nproxied " + std::to_string(s.proxied) + "\nranges " +
           list(s.ranges) + "\nif-range " + list(s.ifRanges) + "\nbodies " + list(s.bodies) + "\ntunnels " +
           std::to_string(tunnels) + "\n";
}

void tunnel(int client, const std::string& early) {
    Socket up(connectTo(tlsPort));
    if (up.get() < 0) return answer(client, 502, "");
    {
        std::lock_guard<std::mutex> lock(seenLock);
        ++tunnels;
    }
    if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    if (!early.empty() && !sendAll(up.get(), early)) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {up.get(), POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        if (poll(fds, 2, 60000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            if (!sendAll(fds[1 - i].fd, buffer, std::size_t(n))) return;
        }
    }
}

void serve(int client) {
    Socket owned(client);
    std::string head, early;
    if (!readHead(client, head, early)) return;
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return answer(client, 400, "");
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method == "CONNECT") return tunnel(client, early);
    bool proxied = false;
    if (lower(target.substr(0, 7)) == "http://") {
        proxied = true;
        const std::size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (target.rfind("/_stats/", 0) == 0) return answer(client, 200, "", statsOf(target.substr(8)));

    std::string id, path = target;
    Faults faults;
    if (target.rfind("/f/", 0) == 0) {
        const std::size_t idEnd = target.find('/', 3);
        const std::size_t faultsEnd = idEnd == std::string::npos ? idEnd : target.find('/', idEnd + 1);
        if (faultsEnd == std::string::npos) return answer(client, 400, "");
        id = target.substr(3, idEnd - 3);
        faults = parseFaults(target.substr(idEnd + 1, faultsEnd - idEnd - 1));
        path = target.substr(faultsEnd);
    }
    const std::string range = header(head, "range"), ifRange = header(head, "if-range");
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(seenLock);
        Seen& s = seen[id];
        index = std::size_t(s.requests++);
        s.proxied += proxied ? 1 : 0;
        s.ranges.push_back(range);
        s.ifRanges.push_back(ifRange);
        s.bodies.push_back(0);
    }
    if (faults.times >= 0 && int(index) >= faults.times) {
        Faults always;
        always.noRanges = faults.noRanges;
        always.extra = faults.extra;
        faults = always;
    }
    auto countBody = [&](std::uint64_t n) {
        std::lock_guard<std::mutex> lock(seenLock);
        seen[id].bodies[index] += n;
    };

    if (faults.status) {
        std::string extra;
        if (!faults.retryAfter.empty()) {
            const std::string& v = faults.retryAfter;
            extra = "Retry-After: " +
                    (v.rfind("date+", 0) == 0 ? httpDate(std::time(nullptr) + std::stol(v.substr(5))) : v) + "\r\n";
        }
        return answer(client, faults.status, extra);
    }
    if (faults.redirect == "loop") return answer(client, 302, "Location: " + target + "\r\n");
    if (faults.redirect == "once") return answer(client, 302, "Location: /f/" + id + "/-" + path + "\r\n");

    // To nginx, one request on its own connection.
    Socket up(connectTo(plainPort));
    if (up.get() < 0) return answer(client, 502, "");
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers(head)) {
        if (name == "connection" || name == "proxy-connection" || name == "keep-alive") continue;
        if (faults.noRanges && (name == "range" || name == "if-range")) continue;
        request += name + ": " + value + "\r\n";
    }
    request += "Connection: close\r\n\r\n";
    if (!sendAll(up.get(), request)) return;
    std::string answerHead, body;
    if (!readHead(up.get(), answerHead, body)) return;
    const std::string status = answerHead.substr(9, 3);
    if (faults.extra && status == "200") {
        const std::string length = header(answerHead, "content-length");
        std::string rebuilt = answerHead.substr(0, answerHead.find("\r\n") + 2);
        for (const auto& [name, value] : headers(answerHead)) {
            if (name == "content-length")
                rebuilt += "Content-Length: " + std::to_string(std::stoull(value) + *faults.extra) + "\r\n";
            else rebuilt += name + ": " + value + "\r\n";
        }
        answerHead = rebuilt + "\r\n";
    }
    if (!sendAll(client, answerHead)) return;

    std::uint64_t sent = 0;
    char buffer[65536];
    for (;;) {
        if (body.empty()) {
            const ssize_t n = recv(up.get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            body.assign(buffer, std::size_t(n));
        }
        std::uint64_t allowed = body.size();
        if (faults.cut) allowed = std::min<std::uint64_t>(allowed, *faults.cut - std::min(*faults.cut, sent));
        if (faults.stall) allowed = std::min<std::uint64_t>(allowed, *faults.stall - std::min(*faults.stall, sent));
        if (faults.flip && *faults.flip >= sent && *faults.flip < sent + allowed) body[*faults.flip - sent] ^= 0xFF;
        if (allowed > 0) {
            if (!sendAll(client, body.data(), allowed)) return;
            sent += allowed;
            countBody(allowed);
            body.erase(0, allowed);
        }
        if (faults.cut && sent >= *faults.cut) {
            shutdown(client, SHUT_RDWR);
            return;
        }
        if (faults.stall && sent >= *faults.stall) {
            // Nothing more, until the client gives up.
            pollfd p{client, POLLIN, 0};
            for (int i = 0; i < 600; ++i) {
                if (poll(&p, 1, 100) > 0) {
                    char c;
                    if (recv(client, &c, 1, 0) <= 0) return;
                }
            }
            return;
        }
    }
    if (faults.extra) {
        const std::string more(*faults.extra, 'X');
        if (sendAll(client, more)) countBody(more.size());
    }
}

int listenOn(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::strcmp(argv[1], "--free-port") == 0) {
        int port = 0;
        const int fd = listenOn(port);
        if (fd < 0) return 1;
        close(fd);
        std::printf("%d\n", port);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: fault-proxy --free-port | fault-proxy PORT_FILE PLAIN_PORT TLS_PORT\n");
        return 2;
    }
    plainPort = std::atoi(argv[2]);
    tlsPort = std::atoi(argv[3]);
    int port = 0;
    const int server = listenOn(port);
    if (server < 0) {
        std::perror("fault-proxy: listen");
        return 1;
    }
    const std::string tmp = std::string(argv[1]) + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "%d\n", port);
    std::fclose(f);
    std::rename(tmp.c_str(), argv[1]);
    for (;;) {
        const int client = accept(server, nullptr, nullptr);
        if (client < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        std::thread([client] { serve(client); }).detach();
    }
}
