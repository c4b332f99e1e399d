// Helpers shared by the parts of unit kvtransfer (kvtransfer.cpp, kvtransfer_copy.cpp,
// kvtransfer_upload.cpp); not for other units.
#pragma once

#include <string>
#include <utility>

namespace kvtransfer {

inline std::string BaseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Calls `action` when the scope ends, on every path.
template <typename F> class ScopeExit {
public:
    explicit ScopeExit(F action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F action_;
};

} // namespace kvtransfer
