#include "core/settings/securestore_win.h"

#include <windows.h>

#include <dpapi.h>
#include <wincred.h>

namespace WinSecureStore {

namespace {

// Chosen so that no earlier plain file (a token, a key, a password) starts with it.
constexpr char kSealMarker[] = "\x01vorlex-dpapi-1\n";
constexpr size_t kSealMarkerSize = sizeof kSealMarker - 1;

} // namespace

std::wstring targetName(const std::wstring &name)
{
    return L"Vorlex/desktop/" + name;
}

bool writeCredential(const std::wstring &target, const std::string &value)
{
    // Windows' own limit, checked here too so that every system takes the same path.
    if (value.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
        deleteCredential(target);
        return false;
    }
    std::wstring targetCopy = target;
    wchar_t userName[] = L"Vorlex";
    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = targetCopy.data();
    credential.CredentialBlobSize = static_cast<DWORD>(value.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char *>(value.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.UserName = userName;
    if (CredWriteW(&credential, 0))
        return true;
    deleteCredential(target);
    return false;
}

bool readCredential(const std::wstring &target, std::string *value)
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential) || !credential)
        return false;
    std::string copy(reinterpret_cast<const char *>(credential->CredentialBlob), credential->CredentialBlobSize);
    CredFree(credential);
    if (copy.empty())
        return false;
    *value = std::move(copy);
    return true;
}

void deleteCredential(const std::wstring &target)
{
    (void)CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
}

bool sealForFile(const std::string &value, std::string *content)
{
    DATA_BLOB in{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE *>(const_cast<char *>(value.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    content->assign(kSealMarker, kSealMarkerSize);
    content->append(reinterpret_cast<const char *>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
}

bool openFileContent(const std::string &content, std::string *value)
{
    if (content.compare(0, kSealMarkerSize, kSealMarker, kSealMarkerSize) != 0) {
        *value = content;
        return true;
    }
    const std::string sealed = content.substr(kSealMarkerSize);
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE *>(const_cast<char *>(sealed.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    value->assign(reinterpret_cast<const char *>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
}

} // namespace WinSecureStore
