/*
 * Drives one multichannel ASIO card through a driver interface and a processing library loaded at
 * run time. Init opens the driver and sizes the buffers and resamplers; SetOpt enables channels,
 * and only before Start, which builds the processing state and starts the driver. On each buffer
 * switch the driver's time-info callback runs ProcessBuffer. It resamples each enabled channel,
 * interleaves the channels into 160-frame blocks and passes each full block through DoSphComp. It
 * then appends each channel's output to that channel's own ring. GetData reads a ring by absolute
 * byte position under the locks, and Stop and Close undo Start and Init.
 */
#include "audio/asio_dev.h"

#include <dlfcn.h>
#include <glog/logging.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "app/ini_helper.h"
#include "app/log_source.h"
#include "app/text.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/own_files.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#undef LOG
// Redefined so every LOG in this file goes through SAYLOOM_LOG_AS with kLogAsioDev.
#define LOG(severity) SAYLOOM_LOG_AS(kLogAsioDev, severity)

namespace Asio {
namespace {

// Set once by Instance, so IsInstanceInit can test the device without constructing it.
std::atomic<AsioDev*> g_instance{nullptr};
// The card whose buffers the driver fills: driver callbacks carry no context of their own.
std::atomic<AsioDev*> g_active{nullptr};

constexpr int kBlockSamples = 160;  // 10 ms at 16 kHz
// Upper bound for an accepted sample rate; a rate outside (0, 96000] makes Init ask for 48 kHz a
// second time.
constexpr int kMaxRate = 96000;

// Whether [防串音设置] 保存音频处理前数据 is on (read at start-up).
bool KeepsRawDumps() { return ASR::IniHelper::Instance().m_bSaveRawAudio; }

}  // namespace

AsioDev& AsioDev::Instance() {
    // Never destroyed: driver threads and sessions may still reach it while the process ends.
    static AsioDev* instance = [] {
        auto* dev = new AsioDev();
        g_instance.store(dev);
        return dev;
    }();
    return *instance;
}

bool AsioDev::IsInstanceInit() {
    AsioDev* dev = g_instance.load();
    return dev && dev->IsInit();
}

AsioDev::AsioDev(const std::string& library) { LoadLibrary(library); }

AsioDev::~AsioDev() {
    Close();
    AsioDev* self = this;
    // Clears g_active only if it still points here, so another device made active since is left
    // alone.
    g_active.compare_exchange_strong(self, nullptr);
    for (int i = 0; i < kMaxAsioChannels; ++i) {
        if (m_dumpBefore[i]) std::fclose(m_dumpBefore[i]);
        if (m_dumpAfter[i]) std::fclose(m_dumpAfter[i]);
    }
    if (m_library) dlclose(m_library);
}

// The library is present only with all five entry points; otherwise every Init fails.
void AsioDev::LoadLibrary(const std::string& library) {
    constexpr int kFlags = RTLD_NOW | RTLD_LOCAL;
    // A name with a slash is opened as a path; a bare name is looked up beside the program.
    void* handle = library.find('/') != std::string::npos
                       ? dlopen(library.c_str(), kFlags)
                       : platform::LoadLibraryBesideProgram(library, kFlags);
    if (!handle) return;
    m_constructWaveInfo = reinterpret_cast<ConstructWaveInfoFn>(dlsym(handle, "ConstructWaveInfo"));
    m_destroySphCompResult =
        reinterpret_cast<DestroySphCompResultFn>(dlsym(handle, "DestroySphCompResult"));
    m_constructSphComp = reinterpret_cast<ConstructSphCompFn>(dlsym(handle, "ConstructSphComp"));
    m_doSphComp = reinterpret_cast<DoSphCompFn>(dlsym(handle, "DoSphComp"));
    m_destroySphComp = reinterpret_cast<DestroySphCompFn>(dlsym(handle, "DestroySphCompAlsAutofe"));
    // All five or none: a partial set is unloaded and its pointers cleared, so m_library stays
    // null and Init refuses.
    if (!m_constructWaveInfo || !m_destroySphCompResult || !m_constructSphComp || !m_doSphComp ||
        !m_destroySphComp) {
        dlclose(handle);
        m_constructWaveInfo = nullptr;
        m_destroySphCompResult = nullptr;
        m_constructSphComp = nullptr;
        m_doSphComp = nullptr;
        m_destroySphComp = nullptr;
        return;
    }
    m_library = handle;
}

// The failure path for driver calls in Init: prints the driver's error text, closes the driver and
// drops it, and returns -1 for Init to pass on, with m_bInit still false.
int AsioDev::FailDriverCall(int line, const char* call) {
    char error[124] = {};
    m_driver->GetErrorMessage(error);
    ASR::ConsolePrintf("Asio %d: --[error] -- theAsioDriver->%s fail [AnDriverId=%d, strErr=%s] \n",
                       line, call, m_driverIndex, ASR::ToGbk(error));
    asiodrv::CloseDriver(m_driverIndex);
    m_driver = nullptr;
    return -1;
}

int AsioDev::Init(int driverIndex, int) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The crosstalk flag is always set here; the unnamed second parameter is not read.
    m_crosstalk = true;
    LOG(INFO) << ASR::LogText(GBK("是否开启Kelvra处理 ")) << (m_crosstalk ? 1 : 0);
    // Refuses a second Init without a Close between them, and any Init when the library did not
    // load.
    if (m_bInit || !m_library) {
        ASR::ConsolePrintf(
            "Asio %d: --[error] -- m_bInit(%d) || !ms_hHandle(%d) [AnDriverId=%d] \n", __LINE__,
            m_bInit ? 1 : 0, m_library ? 0 : 1, driverIndex);
        return -1;
    }
    m_driverIndex = driverIndex;
    char name[64] = {};
    asiodrv::DriverName(driverIndex, name, sizeof name);
    const std::string driverName = ASR::ToGbk(name);  // driver names come in UTF-8
    // Any earlier open of this index is closed before it is opened again.
    asiodrv::CloseDriver(driverIndex);
    asiodrv::Driver* driver = nullptr;
    if (asiodrv::OpenDriver(driverIndex, &driver) != asiodrv::kOk || !driver) {
        asiodrv::CloseDriver(driverIndex);
        ASR::ConsolePrintf("Asio %d: --[error] -- asioOpenDriver fail [AnDriverId=%d] \n", __LINE__,
                           driverIndex);
        return -1;
    }
    m_driver = driver;
    ASR::ConsolePrintf("asioOpenDriver %s success ..... \n", driverName);

    std::memset(&m_driverInfo, 0, sizeof m_driverInfo);
    std::strcpy(m_driverInfo.name, "No ASIO Driver");
    m_driverInfo.asioVersion = 2;
    if (!m_driver->Init(nullptr)) return FailDriverCall(__LINE__, "init");
    std::strcpy(m_driverInfo.errorMessage, "No ASIO Driver Error");
    m_driver->GetDriverName(m_driverInfo.name);
    m_driverInfo.driverVersion = m_driver->GetDriverVersion();
    ASR::ConsolePrintf(
        "asioVersion:   %d\ndriverVersion: %d\nName:          %s\nErrorMessage:  %s\n",
        m_driverInfo.asioVersion, m_driverInfo.driverVersion, ASR::ToGbk(m_driverInfo.name),
        m_driverInfo.errorMessage);

    int32_t inputs = 0, outputs = 0;
    if (m_driver->GetChannels(&inputs, &outputs) != asiodrv::kOk || inputs < 0 || outputs < 0)
        return FailDriverCall(__LINE__, "getChannels");
    // Counts above kMaxAsioChannels are cut to it, since the per-channel arrays are indexed only
    // up to that bound.
    m_inputChannels = std::min<int32_t>(inputs, kMaxAsioChannels);
    m_outputChannels = std::min<int32_t>(outputs, kMaxAsioChannels);
    ASR::ConsolePrintf(GBK("输入声道数=%d \n"), m_inputChannels);
    ASR::ConsolePrintf(GBK("输出声道数=%d \n"), m_outputChannels);

    // Minimum, maximum, preferred and granularity in that order; only the preferred size,
    // sizes[2], must be positive, and it alone sizes the buffers.
    int32_t sizes[4] = {};
    if (m_driver->GetBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]) != asiodrv::kOk ||
        sizes[2] <= 0)
        return FailDriverCall(__LINE__, "getBufferSize");
    std::copy(sizes, sizes + 4, m_bufferSizes);

    // The card is asked for 48 kHz once; a rate it keeps from (0, 96000] is used as it is.
    m_driver->SetSampleRate(48000.0);
    if (m_driver->GetSampleRate(&m_sampleRate) != asiodrv::kOk)
        return FailDriverCall(__LINE__, "getSampleRate");
    // A rate that is not positive (NaN included) or above 96000 triggers the second set; any other
    // rate is kept.
    if (!(m_sampleRate > 0) || m_sampleRate > kMaxRate) {
        if (m_driver->SetSampleRate(48000.0) != asiodrv::kOk)
            return FailDriverCall(__LINE__, "setSampleRate");
        if (m_driver->GetSampleRate(&m_sampleRate) != asiodrv::kOk)
            return FailDriverCall(__LINE__, "getSampleRate");
    }

    ASR::ConsolePrintf("ASIOOutputReady() - %s\n",
                       m_driver->OutputReady() == asiodrv::kOk ? "Supported" : "Not supported");

    // Each entry asks for input channel i; CreateBuffers fills in its two half-buffer pointers.
    for (int i = 0; i < m_inputChannels; ++i) m_bufferInfos[i] = {1, i, {nullptr, nullptr}};
    m_callbacks = {&AsioDev::OnBufferSwitch, &AsioDev::OnSampleRateChanged, &AsioDev::OnAsioMessage,
                   &AsioDev::OnBufferSwitchTimeInfo};
    // Made active before CreateBuffers, so any callback from then on finds this device rather than
    // falling back to Instance().
    g_active.store(this);
    if (m_driver->CreateBuffers(m_bufferInfos, m_inputChannels, m_bufferSizes[2], &m_callbacks) !=
        asiodrv::kOk)
        return FailDriverCall(__LINE__, "createBuffers");

    // From here on a failure also gives the buffers back.
    for (int i = 0; i < m_inputChannels; ++i) {
        m_channelInfos[i] = {};
        m_channelInfos[i].channel = m_bufferInfos[i].channelNum;
        m_channelInfos[i].isInput = m_bufferInfos[i].isInput;
        if (m_driver->GetChannelInfo(&m_channelInfos[i]) != asiodrv::kOk) {
            m_driver->DisposeBuffers();
            return FailDriverCall(__LINE__, "getChannelInfo");
        }
    }
    int32_t inLatency = 0, outLatency = 0;
    if (m_driver->GetLatencies(&inLatency, &outLatency) != asiodrv::kOk) {
        m_driver->DisposeBuffers();
        return FailDriverCall(__LINE__, "getLatencies");
    }
    m_inputLatency = inLatency;
    m_outputLatency = outLatency;

    // A switch adds at most one buffer's worth of 16 kHz samples (plus the resampler's delay) to
    // less than one pending block: sized from the rate and the buffer, never a fixed guess.
    const double rate = m_sampleRate > 0 ? m_sampleRate : 48000;
    // Example: a preferred size of 512 at 48 kHz gives ceil(768*16000/48000)+16 = 272 samples per
    // switch. Four inputs need 4*(160+272) = 1728, but the floor of 16000 per channel, 64000, is
    // larger and wins.
    const int64_t perSwitch =
        av_rescale_rnd(m_bufferSizes[2] + 256, 16000,
                       std::max<int64_t>(1, static_cast<int64_t>(rate)), AV_ROUND_UP) +
        16;
    const size_t samples = static_cast<size_t>(std::max(m_inputChannels, 1)) *
                           static_cast<size_t>(kBlockSamples + perSwitch);
    m_blockIn.assign(std::max<size_t>(samples, static_cast<size_t>(m_inputChannels) * 16000), 0);
    m_blockOut.assign(m_blockIn.size(), 0);
    m_slotSamples.assign(kBlockSamples, 0);
    m_blockFill = 0;

    // Input channel 0's sample type picks the format for every resampler: 1 for Int16, 3 for
    // Float32, 2 for Int32 and for any other type.
    int format = 2;
    if (m_inputChannels > 0) {
        switch (m_channelInfos[0].type) {
        case asiodrv::kInt16LSB: format = 1; break;
        case asiodrv::kInt32LSB: format = 2; break;
        case asiodrv::kFloat32LSB: format = 3; break;
        default: format = 2; break;
        }
    }
    for (int i = 0; i < m_inputChannels; ++i)
        m_resamplers[i].Init(format, static_cast<int>(m_sampleRate));

    m_bInit = true;
    ASR::ConsolePrintf("Asio %d: --[info] -- AsioDev_Init succee [AnDriverId=%d] \n", __LINE__,
                       driverIndex);
    return 1;
}

int AsioDev::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bInit || !m_driver) return -1;
    // Built for the number of channels enabled so far; SetOpt refuses new channels while running,
    // so all must be enabled before Start.
    m_constructSphComp(m_enabledCount.load(), 16, 10, 16000);
    if (m_driver->Start() != asiodrv::kOk) {
        char error[124] = {};
        m_driver->GetErrorMessage(error);
        ASR::ConsolePrintf("theAsioDriver->start fail (%s) ..... \n", ASR::ToGbk(error));
        return -1;
    }
    m_running = true;
    return 1;
}

int AsioDev::SetOpt(int id, const void* value, int) {
    // Other option ids are accepted and ignored.
    if (id != ASIO_OPT_ENABLE_CHANNEL) return 1;
    if (!value) return -1;
    int channel = 0;
    // Copied, so the caller's pointer need not be aligned for an int.
    std::memcpy(&channel, value, sizeof channel);
    std::lock_guard<std::mutex> guard(m_lock);
    // The driver thread reads the enabled set and the block layout without a lock.
    if (channel < 0 || m_running) return -1;
    // A channel past the card's inputs, or one already enabled, is a success that changes nothing,
    // so m_enabledCount counts each channel once.
    if (channel >= m_inputChannels || m_enabled[channel]) return 1;
    m_enabled[channel] = true;
    ++m_enabledCount;
    if (KeepsRawDumps()) OpenDumps(channel);
    return 1;
}

void AsioDev::OpenDumps(int channel) {
    const std::string dir = platform::ProgramDir() + "/dump";
    // The dumps are court audio too: the user's alone, never written through a link or into
    // another user's folder or file. A folder already there, or none made, is judged by the open.
    static_cast<void>(platform::MakeOwnFolder(dir.c_str()));
    const platform::UniqueFd folder(platform::OpenOwnFolder(dir.c_str()));
    const auto open = [&folder](const std::string& name) {
        if (!folder) return static_cast<std::FILE*>(nullptr);
        constexpr platform::OwnFileMode kMode = platform::OwnFileMode::Truncate;
        return platform::OwnFileStream(platform::OpenOwnFile(folder.Get(), name.c_str(), kMode),
                                       kMode);
    };
    const std::string n = std::to_string(channel);
    // Any streams still open for this channel are closed before new ones replace them.
    if (m_dumpBefore[channel]) std::fclose(m_dumpBefore[channel]);
    if (m_dumpAfter[channel]) std::fclose(m_dumpAfter[channel]);
    // A failed open leaves the pointer null, and ProcessBuffer then skips that dump.
    m_dumpBefore[channel] = open("Kelvra前16k-" + n + ".pcm");
    m_dumpAfter[channel] = open("Kelvra后16k-" + n + ".pcm");
}

int AsioDev::GetOpt(int id, void* value, int size, int* inOut) {
    if (!value) return -1;
    std::lock_guard<std::mutex> guard(m_lock);
    if (id == ASIO_OPT_CHANNEL_COUNT) {
        const int32_t count = m_inputChannels;
        std::memcpy(value, &count, sizeof count);
        if (inOut) *inOut = 4;
        return 1;
    }
    if (id == ASIO_OPT_CHANNEL_NAME) {
        // For the name, inOut carries the channel index in and the full name length out; the
        // length can exceed size when the copy was cut.
        if (!inOut || *inOut < 0 || *inOut >= m_inputChannels) return -1;
        const std::string name = ASR::ToGbk(
            std::string(m_channelInfos[*inOut].name,
                        strnlen(m_channelInfos[*inOut].name, sizeof m_channelInfos[*inOut].name)));
        if (size > 0) {
            // Copies at most size-1 bytes and always ends them with a NUL; a size of 0 writes
            // nothing but still reports the length.
            const size_t n = std::min(name.size(), static_cast<size_t>(size) - 1);
            std::memcpy(value, name.data(), n);
            static_cast<char*>(value)[n] = '\0';
        }
        *inOut = static_cast<int>(name.size());
        return 1;
    }
    return 1;
}

int AsioDev::GetData(int channel, int64_t position, void* buffer, uint32_t length,
                     int64_t* usedPosition) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bInit || !buffer || !usedPosition || channel < 0 || channel >= m_inputChannels ||
        position < 0)
        return -1;
    Ring& ring = m_rings[channel];
    std::lock_guard<std::mutex> ringGuard(ring.lock);
    if (ring.data.empty()) {
        // The ring is made on the channel's first read, so WriteBlock drops that channel's blocks
        // until then. Its size is the rate times 16 bytes: at 48000 that is 768000 bytes, 24 s of
        // 16-bit audio at 16 kHz.
        const uint32_t capacity = static_cast<uint32_t>(m_sampleRate) * 16;
        if (capacity == 0) return -1;
        try {
            ring.data.assign(capacity, 0);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        ring.capacity = capacity;
        ring.written = 0;
    }
    if (length > ring.capacity) return -1;
    if (position > ring.written) return -1;  // ahead of the writer (and no overflow below)
    int64_t start = position;
    // A reader more than a capacity behind moves up to the oldest byte still held, and
    // usedPosition tells it where it landed. Example: capacity 768000, written 1000000, position
    // 100000 gives a start of 232000.
    if (start + ring.capacity < ring.written) start = ring.written - ring.capacity;
    // Fails until length bytes exist past start, so a read never returns bytes not yet written.
    if (start + length > ring.written) return -1;
    const uint32_t offset = static_cast<uint32_t>(start % ring.capacity);
    // The copy wraps: first reaches the end of the buffer and the rest comes from its front, zero
    // bytes when there is no wrap.
    const uint32_t first = std::min(length, ring.capacity - offset);
    auto* out = static_cast<uint8_t*>(buffer);
    std::memcpy(out, ring.data.data() + offset, first);
    std::memcpy(out + first, ring.data.data(), length - first);
    *usedPosition = start;
    return 1;
}

void AsioDev::Stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bInit || !m_driver) return;
    if (m_driver->Stop() != asiodrv::kOk) {
        char error[124] = {};
        m_driver->GetErrorMessage(error);
        ASR::ConsolePrintf("theAsioDriver->stop fail (%s) ..... \n", ASR::ToGbk(error));
        return;
    }
    // Only a successful stop clears m_running and destroys the processing state; after a failure
    // both stay.
    m_running = false;
    m_destroySphComp();
}

void AsioDev::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bInit || !m_driver) return;
    // Stopped and its buffers disposed first: no callback runs while the rest is freed.
    m_driver->Stop();
    m_driver->DisposeBuffers();
    asiodrv::CloseDriver(m_driverIndex);
    m_driver = nullptr;
    m_driverIndex = 0;
    m_running = false;
    AsioDev* self = this;
    g_active.compare_exchange_strong(self, nullptr);
    // Swapping with an empty vector frees the memory, and an empty m_blockIn makes any later
    // ProcessBuffer return at once.
    std::vector<int16_t>().swap(m_blockIn);
    std::vector<int16_t>().swap(m_blockOut);
    m_blockFill = 0;
    for (int i = 0; i < m_inputChannels; ++i) m_resamplers[i].Free();
    m_bInit = false;
}

// Appends one block of a channel to its ring, if the channel has been read.
void AsioDev::WriteBlock(int channel, const int16_t* samples) {
    Ring& ring = m_rings[channel];
    std::lock_guard<std::mutex> guard(ring.lock);
    if (ring.data.empty()) return;
    constexpr uint32_t kBytes = kBlockSamples * 2;
    // The same wrap as in GetData; written counts bytes from the start, and each block adds 320
    // bytes.
    const uint32_t offset = static_cast<uint32_t>(ring.written % ring.capacity);
    const uint32_t first = std::min(kBytes, ring.capacity - offset);
    const auto* in = reinterpret_cast<const uint8_t*>(samples);
    std::memcpy(ring.data.data() + offset, in, first);
    std::memcpy(ring.data.data(), in + first, kBytes - first);
    ring.written += kBytes;
}

int AsioDev::ProcessBuffer(int half) {
    const int enabled = m_enabledCount.load();
    // With nothing enabled there is no block to fill (and no end to waiting for one).
    if (enabled <= 0 || half < 0 || half > 1 || m_blockIn.empty()) return 1;
    const bool dumps = KeepsRawDumps();
    // The half-buffer's bytes come from the preferred size: 512 frames of Int32 is 2048 bytes.
    const int32_t preferred = m_bufferSizes[2];

    int channelOf[kMaxAsioChannels];
    const int16_t* converted[kMaxAsioChannels];
    int count[kMaxAsioChannels];
    int slots = 0;
    int perChannel = -1;  // fixed by the first channel that converted
    // Slots go to enabled input channels in channel order; slot j is column j of each interleaved
    // frame.
    for (int ch = 0; ch < m_inputChannels && slots < enabled; ++ch) {
        if (!m_bufferInfos[ch].isInput || !m_enabled[ch]) continue;
        const int j = slots++;
        channelOf[j] = ch;
        converted[j] = nullptr;
        count[j] = 0;
        int bytes;
        switch (m_channelInfos[ch].type) {
        case asiodrv::kInt16LSB: bytes = preferred * 2; break;
        case asiodrv::kInt32LSB:
        case asiodrv::kFloat32LSB: bytes = preferred * 4; break;
        // An unsupported sample type ends the whole switch with -1, and nothing is written.
        default: return -1;
        }
        int outBytes = 0;
        const int16_t* out =
            m_resamplers[ch].Convert(m_bufferInfos[ch].buffers[half], bytes & ~1, &outBytes);
        // A channel whose resampler gives nothing keeps its slot with a count of 0 and is filled
        // with zeros below.
        if (!out || outBytes <= 0) continue;
        if (dumps && m_dumpBefore[ch])
            std::fwrite(out, 1, static_cast<size_t>(outBytes), m_dumpBefore[ch]);
        converted[j] = out;
        count[j] = outBytes / 2;
        // The first channel that converted fixes the frames this switch adds for every slot;
        // longer outputs are cut to it.
        if (perChannel < 0) perChannel = count[j];
    }
    if (perChannel <= 0) return 1;

    // Never past the block buffer, whatever a resampler hands out.
    const size_t room = (m_blockIn.size() - m_blockFill) / static_cast<size_t>(enabled);
    const size_t n = std::min(static_cast<size_t>(perChannel), room);
    int16_t* base = m_blockIn.data() + m_blockFill;
    for (int j = 0; j < slots; ++j) {
        // Each slot stays its own channel's: a short or silent channel is padded with zeros.
        const size_t have = std::min(static_cast<size_t>(count[j]), n);
        for (size_t i = 0; i < have; ++i) base[i * enabled + j] = converted[j][i];
        for (size_t i = have; i < n; ++i) base[i * enabled + j] = 0;
    }
    // A slot left without a channel is filled with zeros, so each frame keeps enabled columns.
    for (int j = slots; j < enabled; ++j)
        for (size_t i = 0; i < n; ++i) base[i * enabled + j] = 0;
    m_blockFill += n * enabled;

    const size_t block = static_cast<size_t>(kBlockSamples) * enabled;
    bool wrote = false;
    // Every full 160-frame block is processed, and a remainder waits for the next switch. Example:
    // 4 enabled and 1088 samples filled give one block of 640 and leave 448.
    while (m_blockFill >= block) {
        // The last field is the block's length in bytes, two per 16-bit sample.
        BrevlinWaveInfo in{enabled, 1, m_blockIn.data(), static_cast<int32_t>(block * 2)};
        BrevlinWaveInfo out{enabled, 1, m_blockOut.data(), static_cast<int32_t>(block * 2)};
        try {
            m_doSphComp(&in, &out);
        } catch (...) {
            // An exception from the library drops all pending audio; blocks already written still
            // wake the readers.
            m_blockFill = 0;
            ASR::ConsolePrintf("lumlum %d: ms_DoSphComp error .....\n", __LINE__);
            if (wrote) m_dataArrived.Notify();
            return -1;
        }
        for (int j = 0; j < slots; ++j) {
            // Takes column j back out as a mono 160-sample block for that channel's own ring.
            for (int i = 0; i < kBlockSamples; ++i)
                m_slotSamples[i] = m_blockOut[static_cast<size_t>(i) * enabled + j];
            const int ch = channelOf[j];
            WriteBlock(ch, m_slotSamples.data());
            if (dumps && m_dumpAfter[ch])
                std::fwrite(m_slotSamples.data(), 2, kBlockSamples, m_dumpAfter[ch]);
        }
        wrote = true;
        m_blockFill -= block;
        // The leftover frames move to the front; memmove, since the ranges may overlap.
        if (m_blockFill > 0)
            std::memmove(m_blockIn.data(), m_blockIn.data() + block, m_blockFill * 2);
    }
    // One notify per switch, after all blocks, and only if some block reached the rings.
    if (wrote) m_dataArrived.Notify();
    return 1;
}

void AsioDev::OnBufferSwitch(int32_t, int32_t) {
    // Only prints a line: buffers are processed through OnBufferSwitchTimeInfo.
    ASR::ConsolePrintf("lumlum %d : ***** bufferSwitch ***** \n", __LINE__);
}

void AsioDev::OnSampleRateChanged(double) {
    ASR::ConsolePrintf("lumlum %d : ***** sampleRateChanged ***** \n", __LINE__);
}

int32_t AsioDev::OnAsioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case asiodrv::kSelectorSupported:
        // Answers yes only for a fixed set of selector values; any other gets 0.
        return value == 2 || value == 3 || value == 5 || value == 6 || value == 7 || value == 8 ||
                       value == 10
                   ? 1
                   : 0;
    case asiodrv::kEngineVersion: return 2;
    case asiodrv::kResetRequest:
    case asiodrv::kResyncRequest:
    case asiodrv::kLatenciesChanged:
    // Answering 1 to kSupportsTimeInfo tells the driver the host takes the time-info callback.
    case asiodrv::kSupportsTimeInfo: return 1;
    default: return 0;
    }
}

asiodrv::Time* AsioDev::OnBufferSwitchTimeInfo(asiodrv::Time*, int32_t index, int32_t) {
    AsioDev* dev = g_active.load();
    (dev ? *dev : Instance()).ProcessBuffer(index);
    return nullptr;
}

}  // namespace Asio
