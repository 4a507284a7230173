#pragma once
// The Opus encoder library the bridge binds at load time (libnlsCppOpu.so).
//
// One encoder turns 20 ms frames of 16-bit mono PCM into raw Opus packets: no container,
// no length prefix, one packet per frame, at most 320 bytes by construction (fixed
// bitrate, VoIP application). A receiver decodes each packet with a plain libopus decoder
// at the same sample rate, mono.
//
//   int err = 0;
//   OpuEncoder* enc = createOpuEncoder(16000, &err);      // err: libopus error code
//   int n = opuEncoder(enc, samples, 640, out, 320);      // n > 0: packet bytes in out
//   destroyOpuEncoder(enc);
//
// An encoder is used by one thread at a time.
#include <cstdint>

#if defined(__GNUC__)
#define OPU_EXPORT __attribute__((visibility("default")))
#else
#define OPU_EXPORT
#endif

extern "C" {

typedef struct OpuEncoder OpuEncoder;

// Bits per second of every packet: 32 kbit/s is 80 bytes per 20 ms frame.
enum { OPU_BITRATE = 32000, OPU_MAX_PACKET = 320 };

// An encoder for sampleRate (8000, 12000, 16000, 24000 or 48000), one channel. Stores
// libopus' error code through error when it is not null (0 on success); null on failure.
OPU_EXPORT OpuEncoder* createOpuEncoder(int sampleRate, int* error);

// Encodes one 20 ms frame: pcmBytes must be exactly 2 * sampleRate / 50 bytes (640 at
// 16 kHz). Writes at most min(outCapacity, 320) bytes to out and returns their number;
// a negative libopus error code on failure (null arguments, wrong frame size, too small
// an output buffer).
OPU_EXPORT int opuEncoder(OpuEncoder* encoder, const int16_t* pcm, int pcmBytes, unsigned char* out,
                          int outCapacity);

// Releases the encoder; null is allowed.
OPU_EXPORT void destroyOpuEncoder(OpuEncoder* encoder);
}
