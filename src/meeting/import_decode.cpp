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

#include "meeting/import.h"

namespace voxmere::meeting::import {
namespace {

// Turns an imported audio file into 16 kHz mono float samples. FfmpegDecoder opens the file
// itself, feeds FFmpeg only through read and seek callbacks with every other open refused, and
// hands back each decoded frame as interleaved floats. decode_to_16k pulls those buffers, averages
// each frame's channels with downmix_frame and pushes the result into MonoAudio. MonoAudio passes
// samples straight through at 16 kHz, or otherwise gathers them into kImportBlock-sized blocks for
// a sinc converter. Its rate is fixed by the first buffer and later buffers must match it, and
// finish has to come last: it flushes the converter and trims the output to the expected length.
constexpr std::uint32_t kTargetRate = 16000;
// kMinRate and kMaxRate bound the source rates MonoAudio::create accepts; kSourceBuffer is the
// size of the AVIO read buffer.
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 384000;
constexpr int kSourceBuffer = 65536;
// Upper bound on the extra all-zero blocks finish feeds the converter to push out its delayed
// output.
constexpr int kMaxFlushBlocks = 4;
// Demuxers of the three containers; nothing that could open a playlist, a concat list or a reference.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,mp3,wav";

TranscriptionError audio_error(std::string message) { return TranscriptionError::audio(message); }

// Falls back to "error N" when av_strerror has no text for the code.
std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buffer, sizeof buffer) < 0) return fmt::format("error {}", code);
  return buffer;
}

// FFmpeg writes its diagnostics to standard error by default; the service's standard error is its own.
void silence_ffmpeg_log() {
  // call_once makes the process-wide level and callback setup happen once, even when several
  // decoders open at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback([](void*, int, const char*, va_list) {});
  });
}

// The one file the import reads; FFmpeg reaches it only through these callbacks.
struct Source {
  // -1 means no descriptor is held; the destructor closes any other value.
  int fd = -1;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// AVIO read callback: a read interrupted by a signal is retried, a zero-byte read becomes
// AVERROR_EOF rather than 0, and any other failure becomes AVERROR(errno).
int read_source(void* opaque, std::uint8_t* buffer, int size) {
  auto* source = static_cast<Source*>(opaque);
  for (;;) {
    const ssize_t n = ::read(source->fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// AVIO seek callback: an AVSEEK_SIZE query is answered from fstat without moving the position;
// otherwise AVSEEK_FORCE is masked off so that what is left is a plain SEEK_SET, SEEK_CUR or
// SEEK_END for lseek.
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

// Converts the first `frames` frames of a decoded buffer to interleaved floats.
bool to_interleaved(const AVFrame& frame, int channels, int frames, std::vector<float>& out) {
  // The output is always interleaved as out[i*c+ch]. A planar source has one plane per channel
  // indexed by frame, while a packed source has one plane indexed i*c+ch; for example, packed
  // stereo frame 3, channel 1 reads index 7. For an unknown format this returns false with out
  // already resized.
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const std::size_t c = static_cast<std::size_t>(channels);
  out.resize(static_cast<std::size_t>(frames) * c);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  auto convert = [&](auto read) {
    for (int i = 0; i < frames; ++i) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        const void* plane = planar ? frame.extended_data[ch] : frame.extended_data[0];
        const std::size_t index = planar ? static_cast<std::size_t>(i) : static_cast<std::size_t>(i) * c + ch;
        out[static_cast<std::size_t>(i) * c + ch] = read(plane, index);
      }
    }
  };
  // av_get_packed_sample_fmt maps each planar format onto its packed counterpart, so one case
  // covers both layouts.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      convert([](const void* p, std::size_t i) {
        // Unsigned 8-bit samples are centred on 128: 0 maps to -1.0, 128 to 0.0 and 255 to about
        // 0.992.
        return (static_cast<float>(static_cast<const std::uint8_t*>(p)[i]) - 128.0f) / 128.0f;
      });
      return true;
    case AV_SAMPLE_FMT_S16:
      convert([](const void* p, std::size_t i) {
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
        return static_cast<float>(static_cast<const std::int16_t*>(p)[i]) / 32768.0f;
      });
      return true;
    case AV_SAMPLE_FMT_S32:
      convert([](const void* p, std::size_t i) {
        // The division goes through double because float cannot hold every 32-bit integer exactly.
        return static_cast<float>(static_cast<double>(static_cast<const std::int32_t*>(p)[i]) / 2147483648.0);
      });
      return true;
    case AV_SAMPLE_FMT_S64:
      convert([](const void* p, std::size_t i) {
        return static_cast<float>(static_cast<double>(static_cast<const std::int64_t*>(p)[i]) / 9223372036854775808.0);
      });
      return true;
    case AV_SAMPLE_FMT_FLT:
      convert([](const void* p, std::size_t i) { return static_cast<const float*>(p)[i]; });
      return true;
    case AV_SAMPLE_FMT_DBL:
      convert([](const void* p, std::size_t i) { return static_cast<float>(static_cast<const double*>(p)[i]); });
      return true;
    default:
      return false;
  }
}

class FfmpegDecoder final : public AudioDecoder {
 public:
  // Frees happen in reverse order of allocation. The AVIO buffer is freed through io_->buffer
  // because FFmpeg may have replaced the buffer it was given, and the custom context is not freed
  // by avformat_close_input.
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

  // Sets up the file, the demuxer and the decoder in order. Every failure after the open returns
  // early and leaves what was already made to the destructor.
  Result<void> open(const std::filesystem::path& path, const std::string& extension) {
    // Non-blocking, so that a FIFO or device named like an audio file cannot hold the open.
    source_.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source_.fd < 0) {
      return tl::make_unexpected(audio_error(fmt::format("Could not open audio file: {}", std::strerror(errno))));
    }
    struct stat st {};
    if (::fstat(source_.fd, &st) != 0) return tl::make_unexpected(audio_error(std::strerror(errno)));
    // Every non-regular type lands here, not only folders.
    if (!S_ISREG(st.st_mode)) return tl::make_unexpected(audio_error("Choose an audio file, not a folder"));
    // Once the type check has passed, O_NONBLOCK is cleared so that later reads block normally
    // instead of failing with EAGAIN.
    const int flags = ::fcntl(source_.fd, F_GETFL);
    if (flags < 0 || ::fcntl(source_.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return tl::make_unexpected(audio_error(fmt::format("Could not open audio file: {}", std::strerror(errno))));
    }

    silence_ffmpeg_log();
    // av_malloc is used because FFmpeg may reallocate or free this buffer.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kSourceBuffer));
    if (!buffer) return tl::make_unexpected(unreadable(AVERROR(ENOMEM)));
    // A zero write flag and a null write callback make the context read-only. The opaque pointer
    // is &source_, which lives as long as the decoder.
    io_ = avio_alloc_context(buffer, kSourceBuffer, 0, &source_, read_source, nullptr, seek_source);
    if (!io_) {
      // The context was not made, so it does not own the buffer yet, and the buffer is freed here.
      av_free(buffer);
      return tl::make_unexpected(unreadable(AVERROR(ENOMEM)));
    }
    format_ = avformat_alloc_context();
    if (!format_) return tl::make_unexpected(unreadable(AVERROR(ENOMEM)));
    format_->pb = io_;
    // AVFMT_FLAG_CUSTOM_IO keeps avformat_close_input from closing pb; the destructor frees pb
    // itself.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->io_open = refuse_io_open;
    // Both strings are av_strdup'ed because the format context frees them with av_free.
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

    // Every other stream is set to AVDISCARD_ALL, so the demuxer skips its packets.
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
    // Gives the decoder the stream's time base, so that packet timestamps are read in stream
    // units.
    codec_->pkt_timebase = stream->time_base;
    if (int rc = avcodec_open2(codec_, codec, nullptr); rc < 0) return tl::make_unexpected(unsupported(rc));
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) return tl::make_unexpected(unsupported(AVERROR(ENOMEM)));
    // duration_secs_ is only a hint used for reserving output. It is taken from the stream
    // duration if that is positive, else from the container duration in AV_TIME_BASE units.
    if (stream->duration > 0 && stream->time_base.den > 0) {
      duration_secs_ = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
      // MP4 declares its end padding only through the track's edit-list length; FFmpeg trims the
      // priming at the start but decodes the padding at the end, so cut the track at its length.
      // (MP3 and WAV decoders trim by themselves.)
      if (std::string_view(format_->iformat->name).find("mov") != std::string_view::npos &&
          stream->codecpar->sample_rate > 0) {
        // Converts the track length to sample frames. For example, a duration of 10000 in a 1/1000
        // time base at 44100 Hz gives 441000 frames.
        remaining_frames_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, stream->codecpar->sample_rate});
      }
    } else if (format_->duration > 0) {
      duration_secs_ = static_cast<double>(format_->duration) / AV_TIME_BASE;
    }
    return {};
  }

  // Drains frames the decoder already holds before reading another packet, because EAGAIN from
  // receive means it needs input. After end of input it returns an empty optional.
  Result<std::optional<DecodedBuffer>> next() override {
    for (;;) {
      const int got = avcodec_receive_frame(codec_, frame_);
      if (got == 0) {
        const int channels = frame_->ch_layout.nb_channels;
        if (channels <= 0) return tl::make_unexpected(audio_error("Unsupported number of audio channels"));
        // With a declared end, each frame is cut to what is left. With 300 frames left and a
        // 1024-frame decode, 300 are kept, and later frames come back with no samples.
        int frames = frame_->nb_samples;
        if (remaining_frames_) {
          frames = static_cast<int>(std::min<std::int64_t>(frames, *remaining_frames_));
          *remaining_frames_ -= frames;
        }
        // samples_ is reused on every call, so the returned buffer's samples stay valid only until
        // the next call to next.
        if (!to_interleaved(*frame_, channels, frames, samples_)) {
          return tl::make_unexpected(audio_error(fmt::format(
              "Could not decode audio: unsupported sample format {}", static_cast<int>(frame_->format))));
        }
        // A negative rate becomes 0, which MonoAudio::create then rejects as below kMinRate.
        DecodedBuffer buffer{static_cast<std::uint32_t>(std::max(frame_->sample_rate, 0)),
                             static_cast<std::uint32_t>(channels), samples_};
        // Releases the frame's data so that the next avcodec_receive_frame can fill it.
        av_frame_unref(frame_);
        return buffer;
      }
      if (got == AVERROR_EOF) return std::optional<DecodedBuffer>{};
      if (got != AVERROR(EAGAIN)) return tl::make_unexpected(undecodable(got));
      // Once the flush packet has been sent, no more input can be given, so EAGAIN here ends the
      // stream.
      if (draining_) return std::optional<DecodedBuffer>{};

      const int read = av_read_frame(format_, packet_);
      if (read == AVERROR_EOF) {
        // The decoder may still hold frames: drain it.
        draining_ = true;
        // A null packet puts the decoder into draining. AVERROR_EOF here means it was already
        // draining and is not an error.
        if (int rc = avcodec_send_packet(codec_, nullptr); rc < 0 && rc != AVERROR_EOF) {
          return tl::make_unexpected(undecodable(rc));
        }
        continue;
      }
      if (read < 0) return tl::make_unexpected(audio_error(fmt::format("Could not read audio: {}", av_text(read))));
      // Packets of discarded streams can still arrive, and they are dropped here.
      if (packet_->stream_index != stream_) {
        av_packet_unref(packet_);
        continue;
      }
      const int sent = avcodec_send_packet(codec_, packet_);
      // The packet is cleared right after sending so that the next av_read_frame can reuse it.
      av_packet_unref(packet_);
      if (sent < 0) return tl::make_unexpected(undecodable(sent));
    }
  }

  std::optional<double> duration_secs() const override { return duration_secs_; }

 private:
  // The three helpers differ only in the message prefix put before FFmpeg's text for the code.
  static TranscriptionError unreadable(int rc) {
    return audio_error(fmt::format("Could not read this audio file: {}", av_text(rc)));
  }
  static TranscriptionError unsupported(int rc) {
    return audio_error(fmt::format("Unsupported audio codec: {}", av_text(rc)));
  }
  static TranscriptionError undecodable(int rc) {
    return audio_error(fmt::format("Could not decode audio: {}", av_text(rc)));
  }

  Source source_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  bool draining_ = false;
  // Empty when neither the stream nor the container gives a positive duration.
  std::optional<double> duration_secs_;
  std::optional<std::int64_t> remaining_frames_;  // frames left before the track's declared end
  // Holds the interleaved samples of the latest frame that next returned.
  std::vector<float> samples_;
};

}  // namespace

// Trailing slashes are dropped first, though a lone "/" is kept. The extension is then lower-cased
// and checked. For example, "Talk.M4A" gives "m4a" and "notes.tar.WAV" gives "wav", while ".wav"
// has no extension under std::filesystem and gives nullopt.
std::optional<std::string> accepted_extension(const std::filesystem::path& source_path) {
  std::string text = source_path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  if (!trimmed.has_extension()) return std::nullopt;
  // substr(1) drops the leading dot.
  std::string ext = trimmed.extension().native().substr(1);
  // Only ASCII letters count, so invalid UTF-8 can never match.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "mp3" || ext == "wav" || ext == "m4a") return ext;
  return std::nullopt;
}

// Hands back the decoder only after open succeeded. On failure the unique_ptr's destructor frees
// whatever open had made.
Result<std::unique_ptr<AudioDecoder>> open_ffmpeg_decoder(const std::filesystem::path& source_path,
                                                          const std::string& extension) {
  auto decoder = std::make_unique<FfmpegDecoder>();
  if (auto opened = decoder->open(source_path, extension); !opened) return tl::make_unexpected(opened.error());
  return std::unique_ptr<AudioDecoder>(std::move(decoder));
}

// Averages the frame's channels; for example, {0.8, 0.6} gives 0.7. A NaN or infinite mean becomes
// silence, and so does an empty span, whose 0/0 is NaN. The result is clamped to [-1, 1].
float downmix_frame(std::span<const float> frame) {
  float sum = 0.0f;
  for (float s : frame) sum += s;
  const float mean = sum / static_cast<float>(frame.size());
  if (!std::isfinite(mean)) return 0.0f;
  return std::clamp(mean, -1.0f, 1.0f);
}

// At exactly 16 kHz no converter is made, and push appends samples straight to the output.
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
    audio.pending_.reserve(kImportBlock);
  }
  return audio;
}

// input_frames_ counts source frames before any conversion, so finish and the length limit work in
// source units.
Result<void> MonoAudio::push(float sample) {
  ++input_frames_;
  if (!converter_) {
    output_.push_back(sample);
    return {};
  }
  pending_.push_back(sample);
  // A full block goes to the converter right away, so pending_ never holds more than kImportBlock
  // samples.
  if (pending_.size() == kImportBlock) return process_pending();
  return {};
}

Result<void> MonoAudio::process_pending() {
  // Pads a short block with zeros up to kImportBlock; a full block is left as it is, and an empty
  // one becomes a block of zeros.
  pending_.resize(kImportBlock, 0.0f);
  if (auto done = converter_->process(pending_, output_); !done) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to resample audio: {}", done.error())));
  }
  pending_.clear();
  return {};
}

// Expected output is frames*16000/rate; for example, 48000 frames at 48 kHz give 16000. That
// figure is capped at a fixed ceiling, and one block of slack is added.
void MonoAudio::reserve(std::uint64_t frames) {
  const double expected = static_cast<double>(frames) * kTargetRate / rate_;
  output_.reserve(static_cast<std::size_t>(std::min(expected, 115'200'000.0)) + kImportBlock);
}

// The target length is round(input*16000/rate); for example, 1000 frames at 44100 Hz give
// round(362.8) = 363. A partial block is padded and processed, then up to kMaxFlushBlocks zero
// blocks are fed until the output reaches the target. Whatever the converter produces beyond the
// target is then trimmed.
Result<std::vector<float>> MonoAudio::finish() && {
  if (input_frames_ == 0) return tl::make_unexpected(audio_error("This audio file is empty"));
  const auto target = static_cast<std::size_t>(
      std::round(static_cast<double>(input_frames_) * static_cast<double>(kTargetRate) / static_cast<double>(rate_)));
  if (converter_) {
    if (!pending_.empty()) {
      if (auto r = process_pending(); !r) return tl::make_unexpected(r.error());
    }
    for (int i = 0; i < kMaxFlushBlocks && output_.size() < target; ++i) {
      if (auto r = process_pending(); !r) return tl::make_unexpected(r.error());
    }
  }
  if (output_.size() < target) return tl::make_unexpected(audio_error("Could not finish resampling this audio file"));
  output_.resize(target);
  return std::move(output_);
}

// Pulls buffers until the decoder reports the end. Each frame is down-mixed and pushed, and the
// result comes from finish.
Result<std::vector<float>> decode_to_16k(AudioDecoder& decoder, std::uint64_t max_seconds) {
  std::optional<MonoAudio> mono;
  std::uint64_t limit = 0;
  for (;;) {
    auto buffer = decoder.next();
    if (!buffer) return tl::make_unexpected(buffer.error());
    if (!*buffer) break;
    const DecodedBuffer& b = **buffer;
    if (b.channels == 0) return tl::make_unexpected(audio_error("Unsupported number of audio channels"));
    if (!mono) {
      auto created = MonoAudio::create(b.rate);
      if (!created) return tl::make_unexpected(created.error());
      mono.emplace(std::move(*created));
      // The limit is counted in input frames; for example, 48000 Hz with max_seconds 60 gives
      // 2,880,000.
      limit = static_cast<std::uint64_t>(b.rate) * max_seconds;
      if (auto hint = decoder.duration_secs(); hint && *hint > 0) {
        mono->reserve(static_cast<std::uint64_t>(*hint * b.rate) + 1);
      }
    } else if (b.rate != mono->rate()) {
      return tl::make_unexpected(audio_error("Audio sample rate changes within this file"));
    }
    const std::size_t c = b.channels;
    // The condition at + c <= size ignores a trailing partial frame.
    for (std::size_t at = 0; at + c <= b.samples.size(); at += c) {
      // The check runs before the push, so exactly limit frames are accepted and the next one
      // fails.
      if (mono->input_frames() >= limit) {
        return tl::make_unexpected(audio_error("Audio files longer than two hours are not supported"));
      }
      if (auto pushed = mono->push(downmix_frame(b.samples.subspan(at, c))); !pushed) {
        return tl::make_unexpected(pushed.error());
      }
    }
  }
  // Reached only when no buffer came at all. Buffers that held no frames still create mono, and
  // finish then reports the file as empty.
  if (!mono) return tl::make_unexpected(audio_error("This audio file is empty"));
  return std::move(*mono).finish();
}

}  // namespace voxmere::meeting::import
