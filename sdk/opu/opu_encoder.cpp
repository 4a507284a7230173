/*
 * Wraps one libopus encoder together with the frame size it expects. createOpuEncoder makes a mono
 * VoIP encoder at a fixed 32 kbit/s with variable bitrate off. opuEncoder takes exactly one 20 ms
 * frame per call and encodes it into at most 320 bytes, and destroyOpuEncoder frees both objects.
 */
#include "opu_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <new>

struct OpuEncoder {
    OpusEncoder* opus = nullptr;
    int frameSamples = 0;
};

extern "C" {

OpuEncoder* createOpuEncoder(int sampleRate, int* error) {
    int err = OPUS_OK;
    OpusEncoder* opus = opus_encoder_create(sampleRate, 1, OPUS_APPLICATION_VOIP, &err);
    if (opus != nullptr && err == OPUS_OK) {
        // A fixed rate keeps every packet the same, small size whatever the audio.
        err = opus_encoder_ctl(opus, OPUS_SET_BITRATE(OPU_BITRATE));
        if (err == OPUS_OK) err = opus_encoder_ctl(opus, OPUS_SET_VBR(0));
    }
    OpuEncoder* encoder = nullptr;
    if (err == OPUS_OK) encoder = new (std::nothrow) OpuEncoder;
    // Any failure frees the libopus encoder and returns null; a failed allocation alone leaves err
    // at OPUS_OK, so it is reported as OPUS_ALLOC_FAIL.
    if (encoder == nullptr) {
        if (err == OPUS_OK) err = OPUS_ALLOC_FAIL;
        if (opus != nullptr) opus_encoder_destroy(opus);
    } else {
        encoder->opus = opus;
        // Samples per 20 ms frame: 16000 / 50 = 320, so opuEncoder then wants pcmBytes of 640.
        encoder->frameSamples = sampleRate / 50;
    }
    if (error != nullptr) *error = err;
    return encoder;
}

int opuEncoder(OpuEncoder* encoder, const int16_t* pcm, int pcmBytes, unsigned char* out,
               int outCapacity) {
    if (encoder == nullptr || pcm == nullptr || out == nullptr) return OPUS_BAD_ARG;
    if (pcmBytes != encoder->frameSamples * 2) return OPUS_BAD_ARG;
    // A capacity above 320 is cut to 320; zero or negative is refused before libopus sees it.
    const int room = std::min(outCapacity, static_cast<int>(OPU_MAX_PACKET));
    if (room <= 0) return OPUS_BUFFER_TOO_SMALL;
    return opus_encode(encoder->opus, pcm, encoder->frameSamples, out, room);
}

void destroyOpuEncoder(OpuEncoder* encoder) {
    if (encoder == nullptr) return;
    opus_encoder_destroy(encoder->opus);
    delete encoder;
}
}
