#include "asoundrc.h"

#include <fstream>
#include <stdexcept>

namespace testsupport {

void AsoundRc::AddCapture(const std::string& name, const std::vector<int16_t>& samples,
                          int channels, int rate) {
    const std::string raw = m_dir / (name + ".raw");
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    if (!f) throw std::runtime_error("cannot write " + raw);
    m_config += "pcm." + name +
                "_file {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n" +
                "  infile \"" + raw + "\"\n  format \"raw\"\n}\n";
    // The file plugin reads its input only through the memory-mapped path, which a plug that
    // converts nothing bypasses: a copy plug-in in between always takes it.
    m_config += "pcm." + name + "_copy {\n  type copy\n  slave.pcm \"" + name + "_file\"\n}\n";
    m_config += "pcm." + name + " {\n  type plug\n  slave {\n    pcm \"" + name +
                "_copy\"\n    format S16_LE\n    channels " + std::to_string(channels) +
                "\n    rate " + std::to_string(rate) + "\n  }\n}\n";
}

void AsoundRc::Install() {
    WriteFile(m_dir / ".asoundrc", m_config);
    m_home.emplace("HOME", m_dir.path());
}

}  // namespace testsupport
