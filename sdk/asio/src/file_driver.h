// The file/generator driver: plays a multichannel WAV file or generated tones as a card's inputs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card_driver.h"
#include "platform/pacer.h"
#include "platform/wav.h"

namespace asiodrv {

class FileDriver : public CardDriver {
public:
    explicit FileDriver(FileDriverConfig config);
    ~FileDriver() override;

    Result OutputReady() override;

    bool Pump(int32_t halves);
    int32_t CallCount(Call call) const;

private:
    // Counts the call; true (with the error message set) when a fault is injected for it.
    bool Injected(Call call) override;
    bool OpenSource(std::string* error) override;
    bool Accepts(double rate) const override;
    double ReportedRate() override;
    int32_t TypeOf(int32_t channel) const override;
    void BuffersCreated() override;
    Result StartSource(bool* threaded) override;
    void BeginRun() override;
    bool AwaitHalf() override;
    void Fill(int32_t half) override;
    void Delivered() override;
    void FillSource();
    void SkipSource(int64_t frames);

    const FileDriverConfig m_config;
    const std::shared_ptr<CallCounts> m_calls;
    int32_t m_rateReports = 0;
    platform::WavReader m_wav;
    std::vector<double> m_phase;             // generator phase per input channel
    std::vector<int16_t> m_fileFrames;       // one half of the file, interleaved
    std::vector<double> m_source;            // one half of every input channel, planar, -1..1
    std::optional<platform::Pacer> m_pacer;  // the delivery thread's
};

}  // namespace asiodrv
