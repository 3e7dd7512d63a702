/*
 * Wraps a libavcodec AAC encoder so that interleaved stereo floats become a byte string of ADTS
 * frames. encode splits the samples into per-channel lists in Codec::pending and hands each full
 * 1024-frame block to send_block, which fills an AVFrame and calls drain. drain pulls every packet
 * the encoder has ready and writes it behind a header from put_adts_header. flush sends the
 * remainder, signals end of stream and drains a last time; flushed_ then makes later calls return
 * at once.
 */
#include "platform/aac_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "platform/decoder.h"

namespace vade::platform {

namespace {

constexpr int kBlock = 1024;
constexpr std::size_t kAdtsHeader = 7;
// The 13-bit frame length of an ADTS header, header included.
constexpr std::size_t kMostAdtsFrame = 8191;
// The position in this table is the index the header carries; e.g. 44100 is index 4.
constexpr std::array<std::uint32_t, 12> kAdtsRates = {96000, 88200, 64000, 48000, 44100, 32000,
                                                      24000, 22050, 16000, 12000, 11025, 8000};

// MPEG-4, no CRC, AAC-LC, two channels, buffer fullness "variable", one
// raw block.
void put_adts_header(std::string& out, int rate_index, std::size_t payload) {
  // The length is split over three bytes: its top two bits at the bottom of byte 3, the next eight
  // in byte 4, the low three at the top of byte 5. For a 300-byte payload, length 307 gives 0, 38
  // and 0x7F (3 << 5 | 0x1F).
  const std::size_t length = kAdtsHeader + payload;
  constexpr unsigned kLcProfile = 1;  // audio object type 2, minus one
  constexpr unsigned kStereo = 2;
  const unsigned char h[kAdtsHeader] = {
      0xFF,
      0xF1,
      static_cast<unsigned char>(kLcProfile << 6 | static_cast<unsigned>(rate_index) << 2 | kStereo >> 2),
      static_cast<unsigned char>((kStereo & 3) << 6 | length >> 11),
      static_cast<unsigned char>(length >> 3 & 0xFF),
      static_cast<unsigned char>((length & 7) << 5 | 0x1F),
      0xFC,
  };
  out.append(reinterpret_cast<const char*>(h), kAdtsHeader);
}

}  // namespace

int adts_rate_index(std::uint32_t rate) {
  const auto* at = std::find(kAdtsRates.begin(), kAdtsRates.end(), rate);
  return at == kAdtsRates.end() ? -1 : static_cast<int>(at - kAdtsRates.begin());
}

struct AacEncoder::Codec {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int rate_index = 0;
  // Samples waiting for a whole block, one list per channel.
  std::array<std::vector<float>, 2> pending;

  // Frees in reverse order of allocation. The av free functions accept members that are still
  // null, and this also runs when the constructor throws after codec_ was made, so a failed start
  // leaks nothing.
  ~Codec() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

AacEncoder::AacEncoder(std::uint32_t rate, std::uint32_t bit_rate)
    : rate_(rate), bit_rate_(bit_rate), codec_(std::make_unique<Codec>()) {
  quiet_media_library_log();
  codec_->rate_index = adts_rate_index(rate);
  if (codec_->rate_index < 0) throw std::runtime_error("AAC cannot take this sample rate");
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  if (aac == nullptr) throw std::runtime_error("no AAC encoder");
  Codec& c = *codec_;
  c.context = avcodec_alloc_context3(aac);
  c.frame = av_frame_alloc();
  c.packet = av_packet_alloc();
  if (c.context == nullptr || c.frame == nullptr || c.packet == nullptr) throw std::bad_alloc();
  c.context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c.context->sample_rate = static_cast<int>(rate);
  c.context->bit_rate = bit_rate;
  c.context->profile = FF_PROFILE_AAC_LOW;
  c.context->time_base = AVRational{1, static_cast<int>(rate)};
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (av_channel_layout_copy(&c.context->ch_layout, &stereo) < 0 ||
      avcodec_open2(c.context, aac, nullptr) < 0 || c.context->frame_size != kBlock) {
    throw std::runtime_error("the AAC encoder did not start");
  }
  for (auto& ch : c.pending) ch.reserve(2 * kBlock);
}

AacEncoder::~AacEncoder() = default;

void AacEncoder::encode(std::span<const float> interleaved, std::string& out) {
  if (flushed_) return;
  auto& pending = codec_->pending;
  // The test i + 1 < size keeps whole pairs only. E.g. 3000 floats make 1500 frames: one block of
  // 1024 is sent and 476 wait for the next call.
  for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const float s = interleaved[i + ch];
      pending[ch].push_back(std::isfinite(s) ? s : 0.0f);
    }
    if (pending[0].size() == kBlock) send_block(kBlock, out);
  }
}

void AacEncoder::flush(std::string& out) {
  if (flushed_) return;
  // Set first, so a throw below still leaves the encoder closed to further input.
  flushed_ = true;
  if (!codec_->pending[0].empty()) send_block(codec_->pending[0].size(), out);
  // A null frame starts the encoder's end of stream; drain then runs until AVERROR_EOF.
  if (avcodec_send_frame(codec_->context, nullptr) < 0) throw std::runtime_error("the AAC encoder failed");
  drain(out);
}

void AacEncoder::send_block(std::size_t frames, std::string& out) {
  Codec& c = *codec_;
  // The previous block's buffer is released, so av_frame_get_buffer can allocate fresh planes of
  // exactly frames samples.
  av_frame_unref(c.frame);
  c.frame->format = AV_SAMPLE_FMT_FLTP;
  c.frame->sample_rate = static_cast<int>(rate_);
  c.frame->nb_samples = static_cast<int>(frames);
  if (av_channel_layout_copy(&c.frame->ch_layout, &c.context->ch_layout) < 0 ||
      av_frame_get_buffer(c.frame, 0) < 0) {
    throw std::bad_alloc();
  }
  for (std::size_t ch = 0; ch < 2; ++ch) {
    std::copy_n(c.pending[ch].begin(), frames, reinterpret_cast<float*>(c.frame->extended_data[ch]));
    c.pending[ch].clear();
  }
  if (avcodec_send_frame(c.context, c.frame) < 0) throw std::runtime_error("the AAC encoder failed");
  drain(out);
}

void AacEncoder::drain(std::string& out) {
  Codec& c = *codec_;
  for (;;) {
    const int got = avcodec_receive_packet(c.context, c.packet);
    // EAGAIN means the encoder wants more input; EOF comes only after flush's null frame.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
    if (got < 0) throw std::runtime_error("the AAC encoder failed");
    const auto size = static_cast<std::size_t>(c.packet->size);
    if (size + kAdtsHeader > kMostAdtsFrame) {
      av_packet_unref(c.packet);
      throw std::runtime_error("the AAC encoder made a frame too long for ADTS");
    }
    put_adts_header(out, c.rate_index, size);
    out.append(reinterpret_cast<const char*>(c.packet->data), size);
    av_packet_unref(c.packet);
  }
}

}  // namespace vade::platform
