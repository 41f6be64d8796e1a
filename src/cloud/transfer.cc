#include "cloud/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/base64.h"
#include "base/cleanup.h"
#include "base/file_io.h"
#include "cloud/curl_request.h"
#include "logger/logging.h"
#include "logger/progress_line.h"
#include "stage/free_space.h"
#include "stage/private_mode.h"

namespace cloud {
namespace {

constexpr char kUploader[] = "uploader";
constexpr char kDownloader[] = "downloader";

constexpr std::string_view kBodyHead = "{\"Name\":\"\",\"Content\":\"";
constexpr std::string_view kBodyTail = "\"}";

// Archive bytes read and encoded per step of the upload: a multiple of 3, so
// that only the last piece of the text carries padding.
constexpr size_t kRawPiece = 3 * 64 * 1024;
// Decoded bytes gathered before one write to the saved file.
constexpr size_t kWriteBatch = 1024 * 1024;
// libcurl's receive buffer; larger pieces mean fewer calls into the decoder.
constexpr size_t kReceiveBuffer = 512 * 1024;

// The upload body, {"Name":"","Content":"<base64>"}, produced piece by piece
// as libcurl asks for it. Its length is known before the first byte is sent.
class UploadBody {
 public:
  UploadBody(int fd, std::string path, uint64_t file_size)
      : fd_(fd), path_(std::move(path)), file_size_(file_size) {}

  uint64_t size() const { return kBodyHead.size() + base::EncodedSize(file_size_) + kBodyTail.size(); }
  const base::Error& error() const { return error_; }

  // Starts over, for a request sent again (a redirect).
  bool Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    stage_ = Stage::kHead;
    raw_done_ = 0;
    text_.clear();
    text_pos_ = 0;
    return true;
  }

  // Up to `capacity` bytes of the body; nullopt when reading the archive failed.
  std::optional<size_t> Read(char* buffer, size_t capacity) {
    size_t copied = 0;
    while (copied < capacity) {
      if (text_pos_ == text_.size() && !refill()) {
        if (!error_.ok()) return std::nullopt;
        break;
      }
      size_t n = std::min(capacity - copied, text_.size() - text_pos_);
      std::copy_n(text_.data() + text_pos_, n, buffer + copied);
      text_pos_ += n;
      copied += n;
    }
    return copied;
  }

 private:
  enum class Stage { kHead, kContent, kTail, kDone };

  // Puts the next piece of the body into text_; false at the end or on error.
  bool refill() {
    text_.clear();
    text_pos_ = 0;
    switch (stage_) {
      case Stage::kHead:
        text_ = kBodyHead;
        stage_ = file_size_ > 0 ? Stage::kContent : Stage::kTail;
        return true;
      case Stage::kContent: {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kRawPiece, file_size_ - raw_done_));
        raw_.resize(want);
        size_t got = 0;
        while (got < want) {
          ssize_t n = ::read(fd_, raw_.data() + got, want - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            error_ = base::PosixError(path_, errno);
            return false;
          }
          // The length has gone out already: a file that shrank cannot be sent.
          if (n == 0) {
            error_ = base::Error::New(path_ + ": file shrank while being uploaded");
            return false;
          }
          got += static_cast<size_t>(n);
        }
        base::AppendBase64(raw_, &text_);
        raw_done_ += want;
        if (raw_done_ == file_size_) stage_ = Stage::kTail;
        return true;
      }
      case Stage::kTail:
        text_ = kBodyTail;
        stage_ = Stage::kDone;
        return true;
      case Stage::kDone:
        return false;
    }
    return false;
  }

  int fd_;
  std::string path_;
  uint64_t file_size_;
  Stage stage_ = Stage::kHead;
  uint64_t raw_done_ = 0;
  std::string raw_;
  std::string text_;
  size_t text_pos_ = 0;
  base::Error error_;
};

// The most of a refused answer's body that is kept to name it.
constexpr size_t kRefusedBodyKept = 1024;
// The most of its first line that an error quotes.
constexpr size_t kRefusedLineQuoted = 200;

// The download's receiving end: decodes the body as it arrives and writes the
// bytes to the temporary file, each batch only where the space rule leaves
// room for it. A failure stops the transfer and is kept here. A body that
// comes with another status than 200 is no archive: nothing of it is decoded
// or written, its start is kept to name it and the transfer stops.
class DownloadSink {
 public:
  DownloadSink(int fd, std::string path, const base::DiskSpace& disk)
      : fd_(fd), path_(std::move(path)), disk_(disk) {}

  // Takes the next piece of the body, which came with `status`; false stops
  // the transfer.
  bool Accept(std::string_view text, const Response& status) {
    if (status.code != 200) {
      if (!refused_) refused_ = status;
      refused_body_ += text.substr(0, kRefusedBodyKept - refused_body_.size());
      return refused_body_.size() < kRefusedBodyKept &&
             refused_body_.find('\n') == std::string::npos;
    }
    decode_error_ = decoder_.Feed(text, &bytes_);
    if (!decode_error_.ok()) return false;
    if (bytes_.size() >= kWriteBatch) {
      write_error_ = flush();
      if (!write_error_.ok()) return false;
    }
    return true;
  }

  // After the transfer: decodes what is left and writes the last bytes.
  [[nodiscard]] base::Error Finish() {
    base::Error err = decoder_.Finish();
    if (!err.ok()) return err;
    return flush();
  }

  uint64_t received() const { return decoder_.consumed(); }
  // The answer whose body was refused, if one was.
  const std::optional<Response>& refused() const { return refused_; }
  const std::string& refused_body() const { return refused_body_; }
  const base::Error& decode_error() const { return decode_error_; }
  const base::Error& write_error() const { return write_error_; }

 private:
  base::Error flush() {
    // The archive's size is known only as it arrives: a body larger than the
    // storage can spare is stopped here, before it fills the hub's storage.
    if (base::Error e = stage::CheckFreeSpace({{path_, bytes_.size()}}, disk_); !e.ok()) {
      return e.WithPrefix("download stopped: ");
    }
    if (base::Error e = base::WriteAll(fd_, bytes_, path_); !e.ok()) return e;
    bytes_.clear();
    return {};
  }

  int fd_;
  std::string path_;
  const base::DiskSpace& disk_;
  base::Base64StreamDecoder decoder_;
  std::string bytes_;
  base::Error decode_error_;
  base::Error write_error_;
  std::optional<Response> refused_;
  std::string refused_body_;
};

// "GET <url>: 500 Internal Server Error", followed by the body's first line
// when that is plain text: what the service said is often the only clue.
// A line that holds the token, were a service to echo it, is left out.
base::Error RefusedDownload(const std::string& url, const std::string& status_line,
                            std::string_view body, const std::string& token) {
  std::string message = "GET " + url + ": " + status_line;
  std::string_view line = body.substr(0, body.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  const bool text = std::all_of(line.begin(), line.end(), [](char c) {
    return (c >= 0x20 && c < 0x7f) || c == '\t';
  });
  if (!line.empty() && text && line.find(token) == std::string_view::npos) {
    message += ": ";
    message += line.substr(0, kRefusedLineQuoted);
    if (line.size() > kRefusedLineQuoted) message += "...";
  }
  return base::Error::New(std::move(message));
}

// A new, hidden file in `dir` that no other run can be writing, readable by
// the service user alone: it becomes the saved archive.
base::Result<std::pair<base::UniqueFd, std::string>> CreateTemporary(const std::string& dir,
                                                                     base::Random& random) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t suffix = random.Next();
    char name[40];
    std::snprintf(name, sizeof name, "/.download-%016llx.part",
                  static_cast<unsigned long long>(suffix));
    std::string path = dir + name;
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, stage::kPrivateFileMode));
    if (fd.valid()) return std::make_pair(std::move(fd), path);
    if (errno != EEXIST) return std::unexpected(base::PosixError(path, errno));
  }
  return base::Fail(dir + ": no free name for a temporary download file");
}

// Gives `from` the name `to` unless `to` exists; false with errno EEXIST then.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // File systems without RENAME_NOREPLACE: link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

base::Error Upload(const std::string& url, const std::string& file, const std::string& token,
                   const base::Env& env) {
  logger::Debug(kUploader, "Starting upload...");
  logger::Debug(kUploader, url);

  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  base::Error err;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    err = base::PosixError(file, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Error::New(file + ": not a regular file");
  }
  if (!err.ok()) {
    logger::Error(kUploader, err);
    return err;
  }

  base::Result<CurlRequest> request = CurlRequest::New(url, token, env);
  if (!request) return request.error();

  UploadBody body(fd.get(), file, static_cast<uint64_t>(st.st_size));
  logger::ProgressLine progress(env.progress_fd, env.clock, "upload", body.size());
  RequestBody source{
      .size = body.size(),
      .read =
          [&body, &progress](char* buffer, size_t capacity) {
            std::optional<size_t> n = body.Read(buffer, capacity);
            if (n) progress.Add(*n);
            return n;
          },
      .rewind = [&body] { return body.Rewind(); },
  };
  std::string answer;
  base::Result<Response> response = request->Put(source, [&answer](std::string_view piece) {
    answer += piece;
    return true;
  });
  progress.Finish();
  if (!response) {
    err = !body.error().ok() ? body.error() : response.error();
    logger::Error(kUploader, err);
    return err;
  }

  if (response->code == 204) {
    logger::Debug(kUploader, response->status_line);
    return {};
  }
  logger::Debug(kUploader, answer);
  logger::Debug(kUploader, response->status_line);
  return base::Error::New(response->status_line);
}

base::Result<std::string> Download(const std::string& url, const std::string& token,
                                   const base::Env& env) {
  logger::Debug(kDownloader, "Starting download... " + url);

  base::Result<CurlRequest> request = CurlRequest::New(url, token, env);
  if (!request) return std::unexpected(request.error());

  const std::string& dir = env.paths.download_dir;
  auto temporary = CreateTemporary(dir, *env.random);
  if (!temporary) {
    logger::Error(kDownloader, temporary.error());
    return std::unexpected(temporary.error());
  }
  base::UniqueFd fd = std::move(temporary->first);
  const std::string& temporary_path = temporary->second;
  // Whatever fails from here on, the partial file goes.
  base::Cleanup remover([&temporary_path] { ::unlink(temporary_path.c_str()); });

  DownloadSink sink(fd.get(), temporary_path, *env.disk);
  const CurlRequest& exchange = *request;
  logger::ProgressLine progress(env.progress_fd, env.clock, "download", 0);
  base::Result<Response> response =
      request->Get(kReceiveBuffer, [&sink, &exchange, &progress](std::string_view piece) {
        const Response current = exchange.Current();
        progress.SetTotal(current.body_size);
        progress.Add(piece.size());
        return sink.Accept(piece, current);
      });
  progress.Finish();
  base::Error err;
  if (sink.refused()) {
    err = RefusedDownload(url, sink.refused()->status_line, sink.refused_body(), token);
  } else if (!sink.decode_error().ok()) {
    err = sink.decode_error();
  } else if (!sink.write_error().ok()) {
    err = sink.write_error();
  } else if (!response) {
    err = response.error();
  } else if (response->code != 200) {
    err = RefusedDownload(url, response->status_line, "", token);
  } else if (sink.received() == 0) {
    err = base::Error::New("GET " + url + ": empty response body");
  } else if (err = sink.Finish(); err.ok()) {
    err = fd.Close(temporary_path);
    // On the disk before it has its name, and the name before it is used: a
    // restore puts the hub's files back from it.
    if (err.ok()) err = env.disk->Sync(temporary_path);
  }
  if (!err.ok()) {
    logger::Error(kDownloader, err);
    return std::unexpected(err);
  }

  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   env.clock->Now().time_since_epoch())
                   .count();
  // A name that is taken already (a second download within the clock's
  // resolution) moves on by a nanosecond rather than replace that archive.
  for (;;) {
    std::string path = dir + "/" + std::to_string(nanos) + ".zip";
    logger::Debug(kDownloader, "File downloaded, saving at " + path + " ...");
    if (RenameNoReplace(temporary_path, path)) {
      remover.Cancel();
      if (err = env.disk->Sync(dir); !err.ok()) {
        ::unlink(path.c_str());
        logger::Error(kDownloader, err);
        return std::unexpected(err);
      }
      return path;
    }
    if (errno != EEXIST) {
      err = base::PosixError(path, errno);
      logger::Error(kDownloader, err);
      return std::unexpected(err);
    }
    ++nanos;
  }
}

}  // namespace cloud
