// A test ALSA configuration: capture PCMs that play prepared sample files through ALSA's
// "file" plugin over the "null" PCM, so real snd_pcm_readi calls run on a machine without a
// sound card. Installs itself as $HOME/.asoundrc of a fresh HOME (restored on destruction);
// the caller makes ALSA read it again (platform::alsa::ReloadConfig).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"

namespace testsupport {

class AsoundRc {
public:
    AsoundRc() = default;
    AsoundRc(const AsoundRc&) = delete;
    AsoundRc& operator=(const AsoundRc&) = delete;

    // Defines capture PCM `name` that delivers `samples` (interleaved, `channels` per frame, at
    // `rate`), then silence. ALSA converts it to whatever the reader opens it with.
    void AddCapture(const std::string& name, const std::vector<int16_t>& samples, int channels,
                    int rate);
    // Writes the configuration; call after the last AddCapture.
    void Install();
    const std::string& Home() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::string m_config;
    std::optional<ScopedEnv> m_home;
};

}  // namespace testsupport
