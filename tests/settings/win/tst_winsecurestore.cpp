// The secure store's Windows calls against the real Credential Manager and
// the system's sealing: round trips, the record's members, a value above the
// credential limit clearing the older one, deletion, and fallback files in
// both forms (sealed, and plain from an earlier version).

#include "core/settings/securestore_win.h"
#include "tests/win/smoke.h"

#include <wincred.h>

#include <string>

namespace {

bool credentialRecord(const std::wstring &target, std::wstring *user, DWORD *persist, DWORD *type)
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential))
        return false;
    *user = credential->UserName ? credential->UserName : L"";
    *persist = credential->Persist;
    *type = credential->Type;
    CredFree(credential);
    return true;
}

} // namespace

int main()
{
    Smoke smoke;
    using namespace WinSecureStore;

    const std::wstring target = targetName(L"ssh/password/ann@host");
    smoke.check("target keeps the name's slashes", target == L"Vorlex/desktop/ssh/password/ann@host");
    deleteCredential(target);

    const std::string binary("\x00\xff\x10secret\r\n", 10);
    smoke.check("write stores the bytes", writeCredential(target, binary));
    std::string read;
    smoke.check("read returns the same bytes", readCredential(target, &read) && read == binary,
                smokeFormat("%zu bytes", read.size()));
    std::wstring user;
    DWORD persist = 0;
    DWORD type = 0;
    smoke.check("record is generic, user Vorlex, kept on this machine",
                credentialRecord(target, &user, &persist, &type) && user == L"Vorlex"
                    && persist == CRED_PERSIST_LOCAL_MACHINE && type == CRED_TYPE_GENERIC);

    // The older secret must not outlive a value that went to the fallback file.
    const std::string large(3000, 'k');
    smoke.check("a value above the credential limit is refused", !writeCredential(target, large));
    read.clear();
    smoke.check("a refused write leaves no older credential", !readCredential(target, &read),
                smokeFormat("still %zu bytes", read.size()));
    const std::string limit(CRED_MAX_CREDENTIAL_BLOB_SIZE, 'l');
    smoke.check("a value at the limit is kept", writeCredential(target, limit) && readCredential(target, &read)
                                                    && read == limit);

    smoke.check("second write replaces the value", writeCredential(target, "second") && readCredential(target, &read)
                                                       && read == "second");
    deleteCredential(target);
    smoke.check("deleted credential reads as missing", !readCredential(target, &read));
    deleteCredential(target);
    smoke.check("deleting a missing credential is harmless", !readCredential(target, &read));

    std::string sealed;
    smoke.check("value seals for the file", sealForFile(binary, &sealed));
    smoke.check("sealed content does not hold the value",
                sealed.find("secret") == std::string::npos && sealed.size() > binary.size());
    std::string opened;
    smoke.check("sealed content opens to the value", openFileContent(sealed, &opened) && opened == binary);
    smoke.check("an earlier plain file reads as it is",
                openFileContent("plain-token", &opened) && opened == "plain-token");
    smoke.check("an empty plain file reads as empty", openFileContent(std::string(), &opened) && opened.empty());
    // A failed seal above leaves nothing to damage: that fails here, it does not crash.
    std::string damaged = sealed;
    if (!damaged.empty())
        damaged.back() = static_cast<char>(damaged.back() ^ 0x5a);
    smoke.check("damaged sealed content gives nothing", !damaged.empty() && !openFileContent(damaged, &opened));
    std::string emptySealed;
    smoke.check("an empty value seals and opens", sealForFile(std::string(), &emptySealed)
                                                      && openFileContent(emptySealed, &opened) && opened.empty());
    return smoke.finish();
}
