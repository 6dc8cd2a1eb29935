// The hub's Windows calls against the system: the keep-awake request set
// and cleared on one thread, the default beep, and a sound file played in
// the background.

#include "ui/chrome/notificationhub_win.h"
#include "tests/win/smoke.h"

#include <cstdint>
#include <string>

namespace {

// A tenth of a second of 8 kHz mono silence.
bool writeWave(const std::wstring &path)
{
    // At 8 bits mono a sample is one byte, so this number serves as the sample count and as the
    // byte size of the data chunk.
    const std::uint32_t samples = 800;
    std::string wave = "RIFF";
    // RIFF numbers are little-endian: put32(8000), which is 0x1F40, appends 40 1F 00 00.
    const auto put32 = [&wave](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wave += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto put16 = [&wave](std::uint16_t v) {
        wave += static_cast<char>(v & 0xff);
        wave += static_cast<char>(v >> 8);
    };
    // The RIFF size leaves out its own eight-byte header: 4 for "WAVE", 24 for the format chunk, 8
    // for the data header, then the samples, 836 here for a file of 844 bytes.
    put32(36 + samples);
    wave += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(8000);
    put32(8000);
    put16(1);
    put16(8);
    wave += "data";
    put32(samples);
    // Eight-bit PCM is unsigned, so silence is the midpoint 0x80, not zero.
    wave.append(samples, static_cast<char>(0x80));
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    WriteFile(file, wave.data(), static_cast<DWORD>(wave.size()), &written, nullptr);
    CloseHandle(file);
    // `written` starts at 0, so a failed write and a short one both compare unequal to 844.
    return written == wave.size();
}

} // namespace

int main()
{
    Smoke smoke;
    WinNotify::setExecutionState(ES_CONTINUOUS);
    // A call returns the state that was in force before it, so the flags set here are read back by
    // the next call.
    const unsigned long before = WinNotify::setExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    smoke.check("the request is accepted", before != 0);
    const unsigned long requested = WinNotify::setExecutionState(ES_CONTINUOUS);
    smoke.checkOrWine("clearing finds the request in place",
                      requested == (ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED),
                      smokeFormat("0x%08lX", requested));
    const unsigned long cleared = WinNotify::setExecutionState(ES_CONTINUOUS);
    smoke.checkOrWine("after clearing only the continuous flag is left", cleared == ES_CONTINUOUS,
                      smokeFormat("0x%08lX", cleared));

    smoke.checkOrWine("the default beep sounds", WinNotify::defaultBeep());
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring wave = std::wstring(temp) + L"vorlex chime.wav";
    smoke.check("a sound file is made", writeWave(wave));
    smoke.checkOrWine("the sound file starts playing", WinNotify::playSoundFile(wave));
    // A null sound stops the one playing in the background, which lets go of the file before it is
    // deleted.
    PlaySoundW(nullptr, nullptr, 0);
    DeleteFileW(wave.c_str());
    return smoke.finish();
}
