// Decoding of an imported file to 16 kHz mono: the FFmpeg decoder, the down-mix and the block-wise
// conversion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include "meeting/postprocess/import_decode.h"

namespace voxmere::meeting::import {
namespace {

constexpr std::uint32_t kTargetRate = 16000;
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 384000;
constexpr int kSourceBuffer = 65536;
constexpr int kMaxFlushBlocks = 4;
// Demuxers of the three containers; nothing that could open a playlist, a concat list or a reference.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,mp3,wav";

TranscriptionError audio_error(std::string message) { return TranscriptionError::audio(message); }

std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buffer, sizeof buffer) < 0) return fmt::format("error {}", code);
  return buffer;
}

// FFmpeg writes its diagnostics to standard error by default; the service's standard error is its own.
void silence_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback([](void*, int, const char*, va_list) {});
  });
}

// The one file the import reads; FFmpeg reaches it only through these callbacks.
struct Source {
  int fd = -1;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

int read_source(void* opaque, std::uint8_t* buffer, int size) {
  auto* source = static_cast<Source*>(opaque);
  for (;;) {
    const ssize_t n = ::read(source->fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<Source*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(source->fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  whence &= ~AVSEEK_FORCE;
  const off_t at = ::lseek(source->fd, static_cast<off_t>(offset), whence);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// No demuxer opens anything beyond the file itself.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Converts every channel of a decoded buffer into its own float plane in `out` (channel after channel,
// `frames` each), one channel at a time in a plain loop the compiler can vectorise.
template <typename T, typename Convert>
void to_planes(const AVFrame& frame, bool planar, int channels, int frames, Convert convert, float* out) {
  const std::size_t n = static_cast<std::size_t>(frames);
  const std::size_t c = static_cast<std::size_t>(channels);
  for (std::size_t ch = 0; ch < c; ++ch) {
    float* plane = out + ch * n;
    if (planar) {
      const T* in = reinterpret_cast<const T*>(frame.extended_data[ch]);
      for (std::size_t i = 0; i < n; ++i) plane[i] = convert(in[i]);
    } else {
      const T* in = reinterpret_cast<const T*>(frame.extended_data[0]) + ch;
      for (std::size_t i = 0; i < n; ++i) plane[i] = convert(in[i * c]);
    }
  }
}

// The float plane of each channel of a decoded buffer: the decoder's own planes when they are float
// (MP3, AAC), else converted into `scratch`. False for a sample format the import does not know.
bool float_planes(const AVFrame& frame, int channels, std::vector<float>& scratch, std::vector<const float*>& planes) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int frames = frame.nb_samples;
  const std::size_t c = static_cast<std::size_t>(channels);
  planes.resize(c);
  if (format == AV_SAMPLE_FMT_FLTP) {
    for (std::size_t ch = 0; ch < c; ++ch) planes[ch] = reinterpret_cast<const float*>(frame.extended_data[ch]);
    return true;
  }
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  scratch.resize(c * static_cast<std::size_t>(std::max(frames, 0)));
  float* out = scratch.data();
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      to_planes<std::uint8_t>(frame, planar, channels, frames,
                              [](std::uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; }, out);
      break;
    case AV_SAMPLE_FMT_S16:
      to_planes<std::int16_t>(frame, planar, channels, frames,
                              [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; }, out);
      break;
    case AV_SAMPLE_FMT_S32:
      to_planes<std::int32_t>(frame, planar, channels, frames, [](std::int32_t v) {
        return static_cast<float>(static_cast<double>(v) / 2147483648.0);
      }, out);
      break;
    case AV_SAMPLE_FMT_S64:
      to_planes<std::int64_t>(frame, planar, channels, frames, [](std::int64_t v) {
        return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
      }, out);
      break;
    case AV_SAMPLE_FMT_FLT:
      to_planes<float>(frame, planar, channels, frames, [](float v) { return v; }, out);
      break;
    case AV_SAMPLE_FMT_DBL:
      to_planes<double>(frame, planar, channels, frames, [](double v) { return static_cast<float>(v); }, out);
      break;
    default:
      return false;
  }
  for (std::size_t ch = 0; ch < c; ++ch) planes[ch] = out + ch * static_cast<std::size_t>(frames);
  return true;
}

class FfmpegDecoder final : public AudioDecoder {
 public:
  ~FfmpegDecoder() override {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

  Result<void> open(const std::filesystem::path& path, const std::string& extension) {
    // Non-blocking, so that a FIFO or device named like an audio file cannot hold the open.
    source_.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source_.fd < 0) {
      return tl::make_unexpected(audio_error(fmt::format("Could not open audio file: {}", std::strerror(errno))));
    }
    struct stat st {};
    if (::fstat(source_.fd, &st) != 0) return tl::make_unexpected(audio_error(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return tl::make_unexpected(audio_error("Choose an audio file, not a folder"));
    const int flags = ::fcntl(source_.fd, F_GETFL);
    if (flags < 0 || ::fcntl(source_.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return tl::make_unexpected(audio_error(fmt::format("Could not open audio file: {}", std::strerror(errno))));
    }

    silence_ffmpeg_log();
    auto* buffer = static_cast<unsigned char*>(av_malloc(kSourceBuffer));
    if (!buffer) return tl::make_unexpected(unreadable(AVERROR(ENOMEM)));
    io_ = avio_alloc_context(buffer, kSourceBuffer, 0, &source_, read_source, nullptr, seek_source);
    if (!io_) {
      av_free(buffer);
      return tl::make_unexpected(unreadable(AVERROR(ENOMEM)));
    }
    format_ = avformat_alloc_context();
    if (!format_) return tl::make_unexpected(unreadable(AVERROR(ENOMEM)));
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->io_open = refuse_io_open;
    format_->format_whitelist = av_strdup(kFormatWhitelist);
    format_->protocol_whitelist = av_strdup("none");
    // The name only carries the extension as the probe's hint; the content decides.
    const std::string hint = "import." + extension;
    if (int rc = avformat_open_input(&format_, hint.c_str(), nullptr, nullptr); rc < 0) {
      format_ = nullptr;  // freed by the failed open
      return tl::make_unexpected(unreadable(rc));
    }
    // MP3 and some MP4 files leave codec parameters unset until a few packets were looked at.
    if (int rc = avformat_find_stream_info(format_, nullptr); rc < 0) return tl::make_unexpected(unreadable(rc));

    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_ < 0) return tl::make_unexpected(audio_error("No audio track found in this file"));
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVStream* stream = format_->streams[stream_];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
      return tl::make_unexpected(audio_error(
          fmt::format("Unsupported audio codec: no decoder for {}", avcodec_get_name(stream->codecpar->codec_id))));
    }
    codec_ = avcodec_alloc_context3(codec);
    if (!codec_) return tl::make_unexpected(unsupported(AVERROR(ENOMEM)));
    if (int rc = avcodec_parameters_to_context(codec_, stream->codecpar); rc < 0) {
      return tl::make_unexpected(unsupported(rc));
    }
    codec_->pkt_timebase = stream->time_base;
    if (int rc = avcodec_open2(codec_, codec, nullptr); rc < 0) return tl::make_unexpected(unsupported(rc));
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) return tl::make_unexpected(unsupported(AVERROR(ENOMEM)));
    if (stream->duration > 0 && stream->time_base.den > 0) {
      duration_secs_ = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
      // MP4 declares its end padding only through the track's length; FFmpeg trims the priming at the
      // start but decodes the padding at the end, so the track is cut at its length. (MP3 and WAV
      // decoders trim by themselves.)
      if (std::string_view(format_->iformat->name).find("mov") != std::string_view::npos &&
          stream->codecpar->sample_rate > 0) {
        declared_frames_ =
            av_rescale_q(stream->duration, stream->time_base, AVRational{1, stream->codecpar->sample_rate});
        // An encoder pads the end to whole codec frames, some with one frame more (AAC: under 2048
        // frames). More audio than that past the declared end means the header is wrong, not padded.
        const int frame_size = codec_->frame_size > 0 ? codec_->frame_size : stream->codecpar->frame_size;
        padding_limit_ = std::max<std::int64_t>(stream->codecpar->trailing_padding,
                                                2 * static_cast<std::int64_t>(frame_size > 0 ? frame_size : 1024));
      }
    } else if (format_->duration > 0) {
      duration_secs_ = static_cast<double>(format_->duration) / AV_TIME_BASE;
    }
    return {};
  }

  Result<std::optional<DecodedBuffer>> next() override {
    if (queued_) {
      DecodedBuffer queued = *queued_;
      queued_.reset();
      return queued;
    }
    for (;;) {
      // Receiving releases the previous buffer, whose planes the caller no longer holds.
      const int got = avcodec_receive_frame(codec_, frame_);
      if (got == 0) {
        const int channels = frame_->ch_layout.nb_channels;
        if (channels <= 0) return tl::make_unexpected(audio_error("Unsupported number of audio channels"));
        if (!float_planes(*frame_, channels, scratch_, planes_)) {
          return tl::make_unexpected(audio_error(fmt::format(
              "Could not decode audio: unsupported sample format {}", static_cast<int>(frame_->format))));
        }
        DecodedBuffer buffer{static_cast<std::uint32_t>(std::max(frame_->sample_rate, 0)),
                             static_cast<std::uint32_t>(channels), {}, planes_,
                             static_cast<std::size_t>(std::max(frame_->nb_samples, 0))};
        DecodedBuffer tail;
        const Trim trim = declared_frames_ ? trim_to_declared(buffer, tail) : Trim::Pass;
        if (trim == Trim::HeldBack) continue;
        given_frames_ += static_cast<std::int64_t>(buffer.frames);
        if (trim == Trim::TailFirst) {
          queued_ = buffer;
          return tail;
        }
        return buffer;
      }
      if (got == AVERROR_EOF) return std::optional<DecodedBuffer>{};  // a held-back tail is the padding
      if (got != AVERROR(EAGAIN)) return tl::make_unexpected(undecodable(got));
      if (draining_) return std::optional<DecodedBuffer>{};

      const int read = av_read_frame(format_, packet_);
      if (read == AVERROR_EOF) {
        // The decoder may still hold frames: drain it.
        draining_ = true;
        if (int rc = avcodec_send_packet(codec_, nullptr); rc < 0 && rc != AVERROR_EOF) {
          return tl::make_unexpected(undecodable(rc));
        }
        continue;
      }
      if (read < 0) return tl::make_unexpected(audio_error(fmt::format("Could not read audio: {}", av_text(read))));
      if (packet_->stream_index != stream_) {
        av_packet_unref(packet_);
        continue;
      }
      const int sent = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (sent < 0) return tl::make_unexpected(undecodable(sent));
    }
  }

  std::optional<double> duration_secs() const override { return duration_secs_; }

 private:
  static TranscriptionError unreadable(int rc) {
    return audio_error(fmt::format("Could not read this audio file: {}", av_text(rc)));
  }
  static TranscriptionError unsupported(int rc) {
    return audio_error(fmt::format("Unsupported audio codec: {}", av_text(rc)));
  }
  static TranscriptionError undecodable(int rc) {
    return audio_error(fmt::format("Could not decode audio: {}", av_text(rc)));
  }

  enum class Trim { Pass, HeldBack, TailFirst };

  // Frames of `buffer` past the declared end are held back, up to the codec's padding: dropped if the
  // file ends there, handed on if more audio follows (the declared length was wrong, so it no longer
  // counts). Pass: `buffer` (perhaps shortened) goes on now. HeldBack: nothing goes on. TailFirst: the
  // held-back frames, in `tail`, go on before `buffer`.
  Trim trim_to_declared(DecodedBuffer& buffer, DecodedBuffer& tail) {
    const auto frames = static_cast<std::int64_t>(buffer.frames);
    const std::int64_t within = std::clamp<std::int64_t>(*declared_frames_ - given_frames_, 0, frames);
    const std::int64_t beyond = frames - within;
    if (beyond == 0) return Trim::Pass;
    const bool same_shape = tail_frames_ == 0 || (tail_.size() == buffer.channels && tail_rate_ == buffer.rate);
    if (same_shape && tail_frames_ + beyond <= padding_limit_) {
      tail_.resize(buffer.channels);
      tail_rate_ = buffer.rate;
      for (std::size_t ch = 0; ch < buffer.channels; ++ch) {
        tail_[ch].insert(tail_[ch].end(), buffer.planes[ch] + within, buffer.planes[ch] + frames);
      }
      tail_frames_ += beyond;
      buffer.frames = static_cast<std::size_t>(within);
      return within == 0 ? Trim::HeldBack : Trim::Pass;
    }
    // More audio than any padding: the file is longer than it says.
    declared_frames_.reset();
    if (tail_frames_ == 0) return Trim::Pass;
    tail_planes_.clear();
    for (const auto& plane : tail_) tail_planes_.push_back(plane.data());
    tail = DecodedBuffer{tail_rate_, static_cast<std::uint32_t>(tail_.size()), {}, tail_planes_,
                         static_cast<std::size_t>(tail_frames_)};
    given_frames_ += tail_frames_;
    tail_frames_ = 0;
    return Trim::TailFirst;
  }

  Source source_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  bool draining_ = false;
  std::optional<double> duration_secs_;
  std::optional<std::int64_t> declared_frames_;  // the track's declared length, while it is believed
  std::int64_t padding_limit_ = 0;               // most frames the codec pads the end with
  std::int64_t given_frames_ = 0;                // frames handed on so far
  std::vector<std::vector<float>> tail_;         // frames past the declared end, per channel
  std::vector<const float*> tail_planes_;
  std::uint32_t tail_rate_ = 0;
  std::int64_t tail_frames_ = 0;
  std::optional<DecodedBuffer> queued_;          // the buffer that waits behind a released tail
  std::vector<float> scratch_;
  std::vector<const float*> planes_;
};

}  // namespace

std::optional<std::string> accepted_extension(const std::filesystem::path& source_path) {
  std::string text = source_path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  if (!trimmed.has_extension()) return std::nullopt;
  std::string ext = trimmed.extension().native().substr(1);
  // Only ASCII letters count, so invalid UTF-8 can never match.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "mp3" || ext == "wav" || ext == "m4a") return ext;
  return std::nullopt;
}

Result<std::unique_ptr<AudioDecoder>> open_ffmpeg_decoder(const std::filesystem::path& source_path,
                                                          const std::string& extension) {
  auto decoder = std::make_unique<FfmpegDecoder>();
  if (auto opened = decoder->open(source_path, extension); !opened) return tl::make_unexpected(opened.error());
  return std::unique_ptr<AudioDecoder>(std::move(decoder));
}

float downmix_frame(std::span<const float> frame) {
  float sum = 0.0f;
  for (float s : frame) sum += s;
  const float mean = sum / static_cast<float>(frame.size());
  if (!std::isfinite(mean)) return 0.0f;
  return std::clamp(mean, -1.0f, 1.0f);
}

namespace {

// Down-mixes frames [from, from + n) of `buffer` into `out`: per frame the mean of its channels in
// channel order, 0 when not finite, else clamped to [-1, 1] (downmix_frame, one channel at a time).
void downmix_into(const DecodedBuffer& buffer, std::size_t from, std::size_t n, float* out) {
  if (buffer.planes.empty()) {
    const std::size_t c = buffer.channels;
    for (std::size_t i = 0; i < n; ++i) out[i] = downmix_frame(buffer.samples.subspan((from + i) * c, c));
    return;
  }
  const std::size_t c = buffer.planes.size();
  const float* first = buffer.planes[0] + from;
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f + first[i];  // the sum starts at +0, as downmix_frame's
  for (std::size_t ch = 1; ch < c; ++ch) {
    const float* plane = buffer.planes[ch] + from;
    for (std::size_t i = 0; i < n; ++i) out[i] += plane[i];
  }
  if (c > 1) {
    const auto count = static_cast<float>(c);
    for (std::size_t i = 0; i < n; ++i) out[i] /= count;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float mean = out[i];
    // mean - mean is 0 exactly when the mean is finite.
    out[i] = mean - mean == 0.0f ? std::min(std::max(mean, -1.0f), 1.0f) : 0.0f;
  }
}

}  // namespace

Result<MonoAudio> MonoAudio::create(std::uint32_t rate) {
  if (rate < kMinRate || rate > kMaxRate) return tl::make_unexpected(audio_error("Unsupported audio sample rate"));
  MonoAudio audio;
  audio.rate_ = rate;
  if (rate != kTargetRate) {
    auto converter = audio::SincConverter::create(audio::standard_sinc_settings(rate, kImportBlock));
    if (!converter) {
      return tl::make_unexpected(audio_error(fmt::format("Failed to resample audio: {}", converter.error())));
    }
    audio.converter_.emplace(std::move(*converter));
    audio.output_.reserve(audio.converter_->max_output_per_block());
  }
  audio.pending_.assign(kImportBlock, 0.0f);
  return audio;
}

std::uint64_t MonoAudio::target() const {
  return static_cast<std::uint64_t>(
      std::round(static_cast<double>(input_frames_) * static_cast<double>(kTargetRate) / static_cast<double>(rate_)));
}

Result<void> MonoAudio::hand_on(const SampleSink& sink, std::uint64_t limit) {
  // Never past the length of the input so far: the result is then the first samples of the whole
  // conversion, cut where the whole-buffer conversion cuts it.
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(output_.size(), limit > handed_on_ ? limit - handed_on_ : 0));
  if (n == 0) return {};
  if (auto taken = sink(std::span<const float>(output_).first(n)); !taken) return taken;
  handed_on_ += n;
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
  return {};
}

Result<void> MonoAudio::push(const DecodedBuffer& buffer, std::size_t frames, const SampleSink& sink) {
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t n = std::min(frames - done, kImportBlock - filled_);
    downmix_into(buffer, done, n, pending_.data() + filled_);
    filled_ += n;
    done += n;
    input_frames_ += n;
    if (filled_ == kImportBlock) {
      if (auto r = process_pending(sink); !r) return r;
    }
  }
  return {};
}

Result<void> MonoAudio::process_pending(const SampleSink& sink) {
  if (!converter_) {
    // 16 kHz: the down-mix is the output.
    auto taken = sink(std::span<const float>(pending_).first(filled_));
    if (taken) handed_on_ += filled_;
    filled_ = 0;
    return taken;
  }
  std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(filled_), pending_.end(), 0.0f);
  filled_ = 0;
  if (auto done = converter_->process(pending_, output_); !done) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to resample audio: {}", done.error())));
  }
  return hand_on(sink, target());
}

Result<std::uint64_t> MonoAudio::finish(const SampleSink& sink) && {
  if (input_frames_ == 0) return tl::make_unexpected(audio_error("This audio file is empty"));
  const std::uint64_t want = target();
  if (!converter_) {
    if (auto r = process_pending(sink); !r) return tl::make_unexpected(r.error());
    return handed_on_;
  }
  if (filled_ > 0) {
    if (auto r = process_pending(sink); !r) return tl::make_unexpected(r.error());
  }
  // The converter holds back the end of the signal until more input follows: push silence through.
  for (int i = 0; i < kMaxFlushBlocks && handed_on_ + output_.size() < want; ++i) {
    if (auto r = process_pending(sink); !r) return tl::make_unexpected(r.error());
  }
  if (handed_on_ + output_.size() < want) {
    return tl::make_unexpected(audio_error("Could not finish resampling this audio file"));
  }
  if (auto r = hand_on(sink, want); !r) return tl::make_unexpected(r.error());
  return handed_on_;
}

Result<std::uint64_t> decode_to_16k(AudioDecoder& decoder, const SampleSink& sink, std::uint64_t max_seconds) {
  std::optional<MonoAudio> mono;
  std::uint64_t limit = 0;
  for (;;) {
    auto next = decoder.next();
    if (!next) return tl::make_unexpected(next.error());
    if (!*next) break;
    const DecodedBuffer& buffer = **next;
    if (buffer.channels == 0) return tl::make_unexpected(audio_error("Unsupported number of audio channels"));
    if (!mono) {
      auto created = MonoAudio::create(buffer.rate);
      if (!created) return tl::make_unexpected(created.error());
      mono.emplace(std::move(*created));
      limit = static_cast<std::uint64_t>(buffer.rate) * max_seconds;
    } else if (buffer.rate != mono->rate()) {
      return tl::make_unexpected(audio_error("Audio sample rate changes within this file"));
    }
    const std::size_t frames = buffer.frame_count();
    if (frames > limit - mono->input_frames()) {
      return tl::make_unexpected(audio_error("Audio files longer than two hours are not supported"));
    }
    if (auto pushed = mono->push(buffer, frames, sink); !pushed) return tl::make_unexpected(pushed.error());
  }
  if (!mono) return tl::make_unexpected(audio_error("This audio file is empty"));
  return std::move(*mono).finish(sink);
}

Result<std::vector<float>> decode_to_16k(AudioDecoder& decoder, std::uint64_t max_seconds) {
  std::vector<float> samples;
  if (auto hint = decoder.duration_secs(); hint && *hint > 0) {
    // Room for the declared length (a hint only; never past the two-hour bound).
    samples.reserve(static_cast<std::size_t>(std::min(*hint * kTargetRate, 115'200'000.0)) + kImportBlock);
  }
  auto done = decode_to_16k(
      decoder,
      [&](std::span<const float> out) -> Result<void> {
        samples.insert(samples.end(), out.begin(), out.end());
        return {};
      },
      max_seconds);
  if (!done) return tl::make_unexpected(done.error());
  return samples;
}

}  // namespace voxmere::meeting::import
