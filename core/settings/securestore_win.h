#pragma once

// The secure store's Windows calls, free of Qt: generic credentials of the
// signed-in user's Credential Manager, and the sealing of the fallback file
// for that user (Windows has no owner-only mode bits that Qt would set).

#include <string>

namespace WinSecureStore {

// "Vorlex/desktop/" and the name, unchanged (slashes stay).
[[nodiscard]] std::wstring targetName(const std::wstring &name);

// Stores the bytes as the generic credential of the target (user "Vorlex",
// kept on this machine). When the Credential Manager refuses them (too long,
// or for any other reason) an older credential of the target is deleted, so
// that a read no longer finds the secret that the caller is replacing.
[[nodiscard]] bool writeCredential(const std::wstring &target, const std::string &value);

// The credential's bytes; false when there is none, it cannot be read or it is empty.
[[nodiscard]] bool readCredential(const std::wstring &target, std::string *value);

// A missing credential is no failure.
void deleteCredential(const std::wstring &target);

// The fallback file's content for the value: a marker and the value sealed
// for the signed-in user. False when the system refuses to seal it.
[[nodiscard]] bool sealForFile(const std::string &value, std::string *content);

// The value that a fallback file holds. A file without the marker was
// written plain by an earlier version and is the value as it is; sealed
// content that cannot be opened (another user's, damaged) gives false.
[[nodiscard]] bool openFileContent(const std::string &content, std::string *value);

} // namespace WinSecureStore
