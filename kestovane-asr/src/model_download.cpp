// The SenseVoice model download: one streamed pass to disk and through SHA-256 on the
// blocking pool, progress back in the downloading task, then unpacking on the pool.

#include "kestovane_asr/model_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "archive.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_base/files.hpp"
#include "kestovane_base/http.hpp"

namespace kestovane_asr {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
namespace fs = std::filesystem;
namespace http = kestovane_base::http;

namespace {

constexpr std::string_view kReady = "SenseVoiceSmall INT8 模型已就绪";
constexpr std::string_view kStarting = "正在下载 SenseVoiceSmall INT8 (~163 MB)…";
constexpr std::string_view kVerifying = "正在校验 SHA-256 摘要…";
constexpr std::string_view kUnpacking = "正在解压 SenseVoiceSmall INT8 模型…";
constexpr std::string_view kInstalled = "SenseVoiceSmall INT8 模型安装完成";
constexpr std::string_view kMissingFiles = "解压后缺少 model.int8.onnx 或 tokens.txt";
constexpr std::string_view kTargetNotEmpty = "模型目录含有其他文件，请选择空目录";
constexpr std::string_view kArchiveName = "model.tar.bz2";

std::string too_slow_text(const ModelSource::MinimumAverage& floor) {
  return fmt::format("模型下载过慢：平均速度低于 {} KB/s，已停止下载，请检查网络后重试",
                     floor.bytes_per_second / 1024);
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// The download's scratch folder, removed with everything in it by whoever lets go of it
// last: the downloading task, or a blocking job that outlives it.
struct Scratch {
  fs::path path;
  explicit Scratch(fs::path p) : path(std::move(p)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Received {
  std::uint8_t percent = 0;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

std::string download_detail(std::uint64_t received, std::uint64_t total) {
  constexpr double mib = 1024.0 * 1024.0;
  return fmt::format("正在下载模型: {:.1f} / {:.1f} MB", static_cast<double>(received) / mib,
                     static_cast<double>(total) / mib);
}

bool write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Blocks of the body handed to a consumer thread, at most a few in flight.
class BlockQueue {
 public:
  using Block = std::shared_ptr<const std::string>;
  void push(Block block) {  // nullptr ends the stream
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return blocks_.size() < kDepth; });
    blocks_.push_back(std::move(block));
    ready_.notify_one();
  }
  Block pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !blocks_.empty(); });
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    room_.notify_one();
    return block;
  }

 private:
  static constexpr std::size_t kDepth = 8;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Block> blocks_;
};

// The digest and the file write run beside the transfer, each on a thread of its own over the
// same blocks: the download then costs about as much as its slowest part, not all three
// together.
class DigestAndWrite {
 public:
  explicit DigestAndWrite(int fd)
      : fd_(fd),
        hasher_thread_([this] { hash_all(); }),
        writer_thread_([this] { write_all_blocks(); }) {}
  ~DigestAndWrite() { finish(); }

  // False once a write has failed.
  bool add(std::string_view chunk) {
    if (write_failed_.load(std::memory_order_relaxed)) return false;
    if (!block_) block_ = std::make_shared<std::string>();
    block_->append(chunk);
    if (block_->size() >= kBlockBytes) publish();
    return true;
  }

  // Waits for both threads; the digest, or the write failure.
  std::expected<std::string, std::error_code> finish() {
    if (hasher_thread_.joinable()) {
      publish();
      hash_queue_.push(nullptr);
      write_queue_.push(nullptr);
      hasher_thread_.join();
      writer_thread_.join();
    }
    if (write_error_) return std::unexpected(write_error_);
    return digest_;
  }

 private:
  static constexpr std::size_t kBlockBytes = 1u << 20;

  void publish() {
    if (!block_ || block_->empty()) return;
    BlockQueue::Block block = std::move(block_);
    block_.reset();
    hash_queue_.push(block);
    write_queue_.push(std::move(block));
  }
  void hash_all() {
    kestovane_base::digest::Hasher hasher(kestovane_base::digest::Algorithm::sha256);
    while (auto block = hash_queue_.pop()) hasher.update(*block);
    digest_ = hasher.finish_hex();
  }
  void write_all_blocks() {
    while (auto block = write_queue_.pop()) {
      if (write_error_) continue;  // keep draining so the transfer never waits on us
      if (!write_all(fd_, *block)) {
        write_error_ = last_error();
        write_failed_.store(true, std::memory_order_relaxed);
      }
    }
  }

  int fd_;
  std::shared_ptr<std::string> block_;
  BlockQueue hash_queue_, write_queue_;
  std::string digest_;
  std::error_code write_error_;  // written by the writer thread, read after joining it
  std::atomic<bool> write_failed_{false};
  std::thread hasher_thread_, writer_thread_;
};

// Blocking: the transfer, written to `archive` and digested as it arrives. Each rise of the
// whole percentage goes to `progress`. Returns the digest.
std::expected<std::string, AsrError> fetch_archive(const ModelSource& source,
                                                   const fs::path& archive,
                                                   async::Sender<Received>& progress,
                                                   const std::atomic<bool>* cancel) {
  http::Client client({.connect_timeout = source.connect_timeout,
                       .total_timeout = std::nullopt,
                       .user_agent = {},
                       .follow_redirects = true,
                       .low_speed = source.low_speed,
                       .max_body_bytes = source.max_bytes});
  int fd = -1;
  std::optional<AsrError> sink_error;
  std::optional<DigestAndWrite> sink;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint8_t last = 2;
  const auto started = async::Clock::now();

  auto on_head = [&](const http::ResponseHead& head) {
    if (!head.is_success()) return false;
    total = head.content_length.value_or(SENSEVOICE_ASSUMED_SIZE);
    fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      sink_error = AsrError::Io(last_error());
      return false;
    }
    sink.emplace(fd);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (!sink->add(chunk)) return false;
    received += chunk.size();
    // Checked as bytes arrive; a server that sends nothing is the low-speed rule's.
    if (model_download_too_slow(received, async::Clock::now() - started, source.min_average)) {
      sink_error = AsrError::ModelDownload(too_slow_text(source.min_average));
      return false;
    }
    const auto percent = model_download_percent(received, total);
    if (percent > last) {
      last = percent;
      progress.send(Received{percent, received, total});
    }
    return true;
  };
  http::Request request;
  request.url = source.url;
  auto head = client.stream(request, on_head, on_chunk, cancel);
  std::expected<std::string, std::error_code> digest = std::string();
  if (sink) digest = sink->finish();

  auto discard = [&](AsrError error) -> std::expected<std::string, AsrError> {
    if (fd >= 0) ::close(fd);
    ::unlink(archive.c_str());  // a failure to delete is of no consequence: the folder goes
    return std::unexpected(std::move(error));
  };
  if (sink_error) return discard(std::move(*sink_error));
  if (!digest) return discard(AsrError::Io(digest.error()));
  if (!head) return discard(AsrError::ModelDownload(head.error()));
  if (!head->is_success())
    return std::unexpected(
        AsrError::ModelDownload("HTTP 状态异常: " + http::status_text(head->status)));
  // No fsync: the archive is scratch, read back at once and removed; only its digest matters.
  const int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return discard(AsrError::Io(last_error()));
  return std::move(*digest);
}

// Blocking: unpacks into "stage" and moves the model folder into place.
std::expected<void, AsrError> unpack_and_place(const fs::path& scratch, const fs::path& model_dir,
                                               const detail::UnpackLimits& limits) {
  const auto archive = scratch / kArchiveName;
  const auto stage = scratch / "stage";
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) return std::unexpected(AsrError::Io(ec));
  if (auto unpacked = detail::unpack_tar_bz2(archive, stage, limits); !unpacked)
    return std::unexpected(unpacked.error());

  const auto unpacked = stage / SENSEVOICE_ARCHIVE_FOLDER;
  if (!is_sensevoice_installed(unpacked))
    return std::unexpected(AsrError::ModelDownload(std::string(kMissingFiles)));
  if (is_sensevoice_installed(model_dir)) return {};
  // rmdir, not a recursive removal: the folder is the user's choice, and only an empty one
  // may be replaced.
  if (fs::exists(fs::symlink_status(model_dir, ec)) && ::rmdir(model_dir.c_str()) != 0)
    return std::unexpected(AsrError::ModelDownload(std::string(kTargetNotEmpty)));
  fs::rename(unpacked, model_dir, ec);
  if (ec) return std::unexpected(AsrError::Io(ec));
  fs::remove_all(stage, ec);
  fs::remove(archive, ec);
  return {};
}

// Stops the transfer and its task when the downloading task is abandoned.
struct AbandonGuard {
  std::shared_ptr<std::atomic<bool>> cancel;
  async::AbortHandle task;
  bool done = false;
  ~AbandonGuard() {
    if (done) return;
    cancel->store(true);
    task.abort();
  }
};

}  // namespace

bool model_download_too_slow(std::uint64_t received, std::chrono::nanoseconds elapsed,
                             const ModelSource::MinimumAverage& floor) {
  if (elapsed < floor.after) return false;
  // In milliseconds: received × 1000 stays far from overflow for any body below 2^53 bytes,
  // and rate × time for any rate and a century.
  __extension__ using Wide = unsigned __int128;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return Wide{received} * 1000 < Wide{floor.bytes_per_second} * static_cast<std::uint64_t>(ms);
}

std::uint8_t model_download_percent(std::uint64_t received, std::uint64_t total) {
  const std::uint64_t divisor = total == 0 ? 1 : total;
  // received × 85 cannot overflow for any size a disk holds (below 2^57 bytes).
  const std::uint64_t share = received * 85 / divisor;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(share + 2, 87));
}

asio::awaitable<std::expected<void, AsrError>> download_sensevoice_model(fs::path model_dir,
                                                                         ModelProgress progress) {
  auto source = ModelSource::builtin();
  co_return co_await download_sensevoice_model(std::move(model_dir), std::move(progress),
                                               std::move(source));
}

asio::awaitable<std::expected<void, AsrError>> download_sensevoice_model(fs::path model_dir,
                                                                         ModelProgress progress,
                                                                         ModelSource source) {
  if (is_sensevoice_installed(model_dir)) {
    progress(100, std::string(kReady));
    co_return std::expected<void, AsrError>{};
  }

  std::error_code ec;
  fs::path parent = model_dir.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) co_return std::unexpected(AsrError::Io(ec));
  } else {
    parent = ".";
  }
  auto made = kestovane_base::files::make_temp_dir(parent);
  if (!made) co_return std::unexpected(AsrError::Io(made.error()));
  auto scratch = std::make_shared<Scratch>(*made);
  const fs::path archive = scratch->path / kArchiveName;

  progress(2, std::string(kStarting));

  auto [progress_tx, progress_rx] = async::unbounded_channel<Received>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The job owns what it touches; an abandoned download lets it finish (it stops within
  // moments through `cancel`) and remove the folder itself.
  auto job = [source, archive, cancel, scratch, tx = std::move(progress_tx)]() mutable {
    auto sender = std::move(tx);
    auto keep = std::move(scratch);
    return fetch_archive(source, archive, sender, cancel.get());
  };
  auto executor = co_await asio::this_coro::executor;
  auto transfer = async::spawn(executor, [job = std::move(job)]() mutable
                               -> asio::awaitable<std::expected<std::string, AsrError>> {
    co_return co_await async::spawn_blocking(std::move(job));
  });
  AbandonGuard guard{cancel, transfer.abort_handle()};

  std::uint8_t last = 2;
  while (auto step = co_await progress_rx.recv()) {
    if (step->percent <= last) continue;
    last = step->percent;
    progress(step->percent, download_detail(step->received, step->total));
  }
  auto joined = co_await transfer.join();
  guard.done = true;
  if (!joined) co_return std::unexpected(AsrError::ModelDownload(joined.error().message()));
  if (!*joined) co_return std::unexpected(joined->error());
  const std::string& digest = **joined;

  progress(90, std::string(kVerifying));
  if (digest != source.sha256) {
    fs::remove(archive, ec);
    co_return std::unexpected(AsrError::ModelDownload(
        fmt::format("模型 SHA-256 校验失败: 期望 {}, 实际 {}", source.sha256, digest)));
  }

  progress(93, std::string(kUnpacking));
  const detail::UnpackLimits limits{.max_bytes = source.max_unpacked_bytes,
                                    .max_entries = source.max_archive_entries};
  auto unpack = [scratch = std::move(scratch), model_dir, limits]() mutable {
    auto keep = std::move(scratch);
    auto placed = unpack_and_place(keep->path, model_dir, limits);
    keep.reset();  // the folder goes before the task hears of the end
    return placed;
  };
  std::expected<void, AsrError> placed;
  try {
    placed = co_await async::spawn_blocking(std::move(unpack));
  } catch (const boost::system::system_error&) {
    throw;  // abandoned: the task unwinds
  } catch (const std::exception& e) {
    co_return std::unexpected(AsrError::ModelDownload(e.what()));
  }
  if (!placed) co_return std::unexpected(placed.error());

  progress(100, std::string(kInstalled));
  co_return std::expected<void, AsrError>{};
}

}  // namespace kestovane_asr
