// A multichannel ALSA capture device as a card driver. ALSA's plug converts the device's own
// sample type and rate, so the card delivers 16-bit samples at any rate asked for.
#pragma once

#include <string>
#include <vector>

#include "card_driver.h"
#include "platform/alsa.h"

namespace asiodrv {

class AlsaDriver : public CardDriver {
public:
    // `device`: the ALSA PCM name; `name`: the driver's name.
    AlsaDriver(std::string device, std::string name);
    ~AlsaDriver() override;

    Result SetSampleRate(double rate) override;
    Result OutputReady() override { return kNotPresent; }

private:
    bool OpenSource(std::string* error) override;
    bool Accepts(double rate) const override;
    int32_t TypeOf(int32_t) const override { return kInt16LSB; }
    void BuffersCreated() override;
    Result StartSource(bool* threaded) override;
    void Interrupt() override;
    void Stopped() override;
    bool AwaitHalf() override;
    void Fill(int32_t half) override;

    const std::string m_device;
    platform::alsa::Capture m_capture;
    std::vector<int16_t> m_frames;  // one half, interleaved as read
};

}  // namespace asiodrv
