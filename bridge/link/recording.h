// One channel's recording: an MP3 stream (LAME: mono, 16 kHz in, 64 kbit/s, MPEG-2 Layer III)
// or, in debug mode, raw 16-bit PCM, appended to the file frame by frame, each frame in one
// unbuffered write. The file is opened for appending, so a later session of the same process that
// uses the same name continues it; LAME's last samples are written when the recording closes
// (and when the process ends through ExitProcess while it is open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/exit.h"

struct lame_global_struct;

namespace ASR {

class Recording {
public:
    Recording() = default;
    ~Recording() { Close(); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Opens (creating when missing) the file at ReserveRecordPath(gbkPath) for appending. With
    // rawPcm false an MP3 encoder is set up; when that fails, an ERROR line is logged and nothing
    // is written. False when the file cannot be opened: an ERROR line says why, and nothing is
    // recorded until the next Open. False too, without a file, once the process is ending
    // (ProcessEnding).
    bool Open(const std::string& gbkPath, bool rawPcm);
    // Appends one frame of samples (encoded for MP3); nothing when not open. False only for the
    // write that fails: it is logged, the file is cut back to its last whole frame and closed,
    // and nothing more is recorded until the next Open (a recording never resumes after a
    // hole, which would shift everything after it).
    bool Append(const int16_t* samples, int count);
    // Writes what the encoder still holds, closes the file, releases the encoder. A file this
    // recording created that got no audio is removed (so is it when the process ends), unless
    // Keep was called since Open.
    void Close();
    // The file stays even without audio: its path has been handed out (or will be, as the
    // recording of a session that captures no audio), so it must name a file.
    void Keep();
    bool IsOpen() const;
    // Whether the last Open failed, or a write since then did.
    bool Failed() const;
    // The path in use (may carry a suffix, see ReserveRecordPath); "" when not open.
    const std::string& Path() const;

private:
    void FlushLocked();
    // Writes all of `data` or, failing, gives up the recording. Under m_lock, the file open.
    bool WriteLocked(const void* data, size_t size);

    mutable std::mutex m_lock;
    std::FILE* m_file = nullptr;
    lame_global_struct* m_lame = nullptr;
    bool m_raw = false;
    bool m_flushed = false;
    bool m_failed = false;
    bool m_appended = false;     // a frame came since Open
    bool m_keep = false;         // Keep since Open
    bool m_exitFlushed = false;  // the process's ending has run this recording's flush
    // Where the file's last whole frame ends, and the bytes of the MP3 frame under way (LAME
    // hands out bytes, not whole frames).
    long m_wholeSize = 0;
    std::string m_partial;
    bool m_hasExitFlush = false;
    ExitFlushId m_exitFlush = 0;
    std::string m_reserved;  // the path this recording holds in the live-path registry
};

// A path for a new recording that no open recording of this process uses: gbkPath itself, or
// "<stem>-2<ext>", "<stem>-3<ext>", ... Interleaving two MP3 streams in one file would make
// both unreadable. The path stays taken until ReleaseRecordPath.
std::string ReserveRecordPath(const std::string& gbkPath);
void ReleaseRecordPath(const std::string& gbkPath);

// A microphone name made safe as a file-name part: "/", "\" and control characters become
// "_" (GBK in, GBK out; multi-byte characters are kept whole), and a name longer than
// `maxBytes` in UTF-8 (as the file system counts it) is cut to fit after its last whole
// character.
std::string SafeFileNamePart(const std::string& gbkName, size_t maxBytes = SIZE_MAX);

}  // namespace ASR
