#include "shell/link.h"

#include <windows.h>
#include <shlobj.h>

#include "win/fileops.h"
#include "win/wstr.h"

namespace quev {

namespace {

// The shell's link object and the two interfaces used of it (defined here so
// that no GUID library is linked in).
constexpr CLSID kShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct Functions {
    HRESULT(WINAPI* initialize)(LPVOID, DWORD) = nullptr;
    void(WINAPI* uninitialize)() = nullptr;
    HRESULT(WINAPI* createInstance)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*) = nullptr;
    void(WINAPI* taskMemFree)(LPVOID) = nullptr;
    BOOL(WINAPI* pathFromIdList)(PCIDLIST_ABSOLUTE, LPWSTR) = nullptr;
};

template <class F>
void lookUp(HMODULE module, const char* name, F& fn) {
    fn = module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// Loaded when the shortcut phase first starts and kept for the life of the
// process; from the system folder only, never from the installer's folder or
// PATH, where anybody may have left a DLL of that name.
const Functions& functions() {
    static const Functions fns = [] {
        Functions f;
        const HMODULE ole32 = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        const HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        lookUp(ole32, "CoInitializeEx", f.initialize);
        lookUp(ole32, "CoUninitialize", f.uninitialize);
        lookUp(ole32, "CoCreateInstance", f.createInstance);
        lookUp(ole32, "CoTaskMemFree", f.taskMemFree);
        lookUp(shell32, "SHGetPathFromIDListW", f.pathFromIdList);
        return f;
    }();
    return fns;
}

// An interface pointer released at the end of its scope.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (p_) p_->Release();
    }
    T* operator->() const { return p_; }
    void** out() { return reinterpret_cast<void**>(&p_); }

private:
    T* p_ = nullptr;
};

// A new link object with its file interface.
bool newLink(ComPtr<IShellLinkW>& link, ComPtr<IPersistFile>& file) {
    return SUCCEEDED(
               functions().createInstance(kShellLink, nullptr, CLSCTX_INPROC_SERVER, kShellLinkW, link.out())) &&
           SUCCEEDED(link->QueryInterface(kPersistFile, file.out()));
}

// Room for a path as the link object hands it out; a longer one comes back cut
// short, so it reads as another path and the link is written again.
constexpr int kPathChars = 1024;

}  // namespace

bool LinkWriter::begin() {
    const Functions& f = functions();
    if (started_ || !f.initialize || !f.uninitialize || !f.createInstance || !f.taskMemFree || !f.pathFromIdList)
        return started_;
    // S_FALSE (already started on this thread) also counts, and is left as well.
    started_ = SUCCEEDED(f.initialize(nullptr, COINIT_APARTMENTTHREADED));
    return started_;
}

void LinkWriter::end() {
    if (!started_) return;
    functions().uninitialize();
    started_ = false;
}

std::optional<ShortcutLink> LinkWriter::read(const std::string& linkPath) const {
    const std::optional<std::wstring> path = widenCString(linkPath);
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> file;
    if (!started_ || !path || !newLink(link, file) || FAILED(file->Load(path->c_str(), STGM_READ)))
        return std::nullopt;
    ShortcutLink out;
    wchar_t buf[kPathChars];
    // A failed query leaves the field empty, which no wanted value is.
    auto take = [&](HRESULT hr, std::string& field) {
        if (SUCCEEDED(hr)) field = narrow(buf);
        buf[0] = L'\0';
    };
    buf[0] = L'\0';
    take(link->GetPath(buf, kPathChars, nullptr, SLGP_RAWPATH), out.target);
    take(link->GetWorkingDirectory(buf, kPathChars), out.workDir);
    take(link->GetIconLocation(buf, kPathChars, &out.iconIndex), out.iconPath);
    PIDLIST_ABSOLUTE ids = nullptr;
    if (SUCCEEDED(link->GetIDList(&ids)) && ids) {
        // SHGetPathFromIDListW writes up to MAX_PATH characters.
        if (functions().pathFromIdList(ids, buf)) out.targetIdList = narrow(buf);
        functions().taskMemFree(ids);
    }
    return out;
}

void LinkWriter::write(const std::string& target, const std::string& workDir, const std::string& linkPath) const {
    const std::optional<std::wstring> t = widenCString(target), w = widenCString(workDir),
                                      path = widenCString(linkPath);
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> file;
    if (!started_ || !t || !w || !path || !newLink(link, file)) return;
    if (FAILED(link->SetPath(t->c_str())) || FAILED(link->SetWorkingDirectory(w->c_str())) ||
        FAILED(link->SetIconLocation(t->c_str(), 0)))
        return;
    // Save writes into the file the name leads to. A name that is not a plain
    // file with one name (a hard link to another file, a symbolic link) is
    // given a new file instead: the name alone is removed first, what it led to
    // stays as it was, as no other write of the installer goes through a link.
    if (fileops::isLinkedFile(linkPath) && !DeleteFileW(path->c_str())) return;
    (void)file->Save(path->c_str(), TRUE);
}

}  // namespace quev
