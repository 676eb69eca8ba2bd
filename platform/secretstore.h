// Keeping a secret (the hotspot passphrase) in a file without keeping it in plain text: the value
// is sealed with a key that only the current user can reach. On Windows that is the per-user data
// protection; on Linux a key kept by the Secret Service when one answers, else a key in a file
// only the user may read.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace nuvani::platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The sealed form of `plain`: text safe to write into a settings file.
    virtual base::Result<std::string> Protect(const std::string& plain) = 0;
    // The plain value of a sealed text made by Protect (on this machine, for this user).
    virtual base::Result<std::string> Unprotect(const std::string& sealed) = 0;
};

// True when `stored` is a sealed text, false for a plain value (as older files hold).
bool isProtected(const std::string& stored);

// The store for the current user; `dataDir` holds the key file when no Secret Service answers.
std::shared_ptr<SecretStore> newSecretStore(const std::string& dataDir);
// The same, never asking a Secret Service: the key always lives in `dataDir`.
std::shared_ptr<SecretStore> newFileSecretStore(const std::string& dataDir);

}  // namespace nuvani::platform
