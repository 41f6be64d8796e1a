#include "cloud/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "base/base64.h"
#include "base/cleanup.h"
#include "base/file_io.h"
#include "cloud/http_status.h"
#include "logger/logging.h"
#include "storage/free_space.h"
#include "storage/private_mode.h"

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
constexpr long kReceiveBuffer = 512 * 1024;

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

CURL* NewCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

// What a request learned besides its body: libcurl's error text and the
// final response's status line.
struct Exchange {
  char error_text[CURL_ERROR_SIZE] = {};
  std::string last_status_line;  // "HTTP/1.1 204 No Content", without CRLF.
};

// Keeps the last status line: earlier ones belong to redirects or interim answers.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  KeepStatusLine(std::string_view(data, size * count),
                 &static_cast<Exchange*>(user)->last_status_line);
  return size * count;
}

// Refuses what would make a malformed or unintended request. The token is
// checked for line breaks, which would let it add headers of its own; the
// error never quotes it.
base::Error CheckRequest(const std::string& url, const std::string& token) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed) return base::Error::New("out of memory parsing URL");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return base::Error::New("invalid URL \"" + url + "\": " + curl_url_strerror(rc));
  }
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Error::New("the bearer token holds a line break or NUL character");
  }
  return {};
}

base::Result<CurlHandle> NewRequest(const std::string& url, const std::string& token,
                                    const base::Env& env, Exchange* exchange,
                                    HeaderList* headers) {
  CurlHandle curl(NewCurl());
  if (!curl) return base::Fail("cannot set up an HTTP request for " + url);
  std::string authorization = "Authorization: Bearer " + token;
  curl_slist* list = nullptr;
  for (const char* h : {authorization.c_str(), "Content-Type: application/json",
                        // libcurl would otherwise hold the body back for a 100 Continue.
                        "Expect:"}) {
    curl_slist* grown = curl_slist_append(list, h);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return base::Fail("out of memory building the request headers");
    }
    list = grown;
  }
  headers->reset(list);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // HTTP/2 carries no reason phrase, and the error text is the status line.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!env.paths.cloud_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, env.paths.cloud_ca_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // No overall limit (an archive may be large and the line slow), but neither
  // the connection nor a transfer that has stopped moving may hold the run.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(env.paths.cloud_connect_limit.count(), 1)));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, base::kCloudStallBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(env.paths.cloud_stall_limit.count(), 1)));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, exchange->error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, exchange);
  return curl;
}

// "30 s", or "500 ms" for a limit that is not whole seconds.
std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

base::Error TransportError(std::string_view method, const std::string& url, CURLcode rc,
                           const Exchange& exchange, CURL* c, const base::Env& env) {
  std::string message(method);
  message += ' ';
  message += url;
  message += ": ";
  std::string detail =
      exchange.error_text[0] != '\0' ? exchange.error_text : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // Both limits end in the same code; whether the request had gone out
    // (connection and TLS done) tells them apart.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
      message += "connect timeout: no connection within " +
                 LimitText(env.paths.cloud_connect_limit);
    } else {
      message += "stalled transfer: less than " +
                 std::to_string(base::kCloudStallBytesPerSecond) + " byte/s on average over " +
                 LimitText(env.paths.cloud_stall_limit);
    }
    message += " (" + detail + ")";
  } else {
    message += detail;
  }
  return base::Error::New(std::move(message));
}

// The upload body, {"Name":"","Content":"<base64>"}, produced piece by piece
// as libcurl asks for it. Its length is known before the first byte is sent.
class UploadBody {
 public:
  UploadBody(int fd, std::string path, uint64_t file_size)
      : fd_(fd), path_(std::move(path)), file_size_(file_size) {}

  uint64_t size() const { return kBodyHead.size() + base::EncodedSize(file_size_) + kBodyTail.size(); }
  const base::Error& error() const { return error_; }

  static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    return static_cast<UploadBody*>(user)->read(buffer, size * count);
  }

  // Starts over, for a request that libcurl must send again (a redirect).
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    auto* body = static_cast<UploadBody*>(user);
    if (::lseek(body->fd_, 0, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
    body->stage_ = Stage::kHead;
    body->raw_done_ = 0;
    body->text_.clear();
    body->text_pos_ = 0;
    return CURL_SEEKFUNC_OK;
  }

 private:
  enum class Stage { kHead, kContent, kTail, kDone };

  size_t read(char* buffer, size_t capacity) {
    size_t copied = 0;
    while (copied < capacity) {
      if (text_pos_ == text_.size() && !refill()) {
        if (!error_.ok()) return CURL_READFUNC_ABORT;
        break;
      }
      size_t n = std::min(capacity - copied, text_.size() - text_pos_);
      std::copy_n(text_.data() + text_pos_, n, buffer + copied);
      text_pos_ += n;
      copied += n;
    }
    return copied;
  }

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

size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The download's receiving end: decodes the body as it arrives and writes the
// bytes to the temporary file, each batch only where the space rule leaves
// room for it. A failure stops the transfer and is kept here.
class DownloadSink {
 public:
  DownloadSink(int fd, std::string path, const base::DiskSpace& disk)
      : fd_(fd), path_(std::move(path)), disk_(disk) {}

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<DownloadSink*>(user);
    return sink->accept(std::string_view(data, size * count)) ? size * count : 0;
  }

  // After the transfer: decodes what is left and writes the last bytes.
  [[nodiscard]] base::Error Finish() {
    base::Error err = decoder_.Finish();
    if (!err.ok()) return err;
    return flush();
  }

  uint64_t received() const { return decoder_.consumed(); }
  const base::Error& decode_error() const { return decode_error_; }
  const base::Error& write_error() const { return write_error_; }

 private:
  bool accept(std::string_view text) {
    decode_error_ = decoder_.Feed(text, &bytes_);
    if (!decode_error_.ok()) return false;
    if (bytes_.size() >= kWriteBatch) {
      write_error_ = flush();
      if (!write_error_.ok()) return false;
    }
    return true;
  }

  base::Error flush() {
    // The archive's size is known only as it arrives: a body larger than the
    // storage can spare is stopped here, before it fills the hub's storage.
    if (base::Error e = storage::CheckFreeSpace({{path_, bytes_.size()}}, disk_); !e.ok()) {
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
};

// A new, hidden file in `dir` that no other run can be writing, readable by
// the service user alone: it becomes the saved archive.
base::Result<std::pair<base::UniqueFd, std::string>> CreateTemporary(const std::string& dir) {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t suffix;
    {
      std::lock_guard<std::mutex> lock(mu);
      suffix = rng();
    }
    char name[40];
    std::snprintf(name, sizeof name, "/.download-%016llx.part",
                  static_cast<unsigned long long>(suffix));
    std::string path = dir + name;
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, storage::kPrivateFileMode));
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

  err = CheckRequest(url, token);
  if (!err.ok()) return err;
  Exchange exchange;
  HeaderList headers;
  base::Result<CurlHandle> curl = NewRequest(url, token, env, &exchange, &headers);
  if (!curl) return curl.error();

  UploadBody body(fd.get(), file, static_cast<uint64_t>(st.st_size));
  std::string response;
  CURL* c = curl->get();
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, UploadBody::OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &body);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, UploadBody::OnSeek);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    err = !body.error().ok() ? body.error() : TransportError("PUT", url, rc, exchange, c, env);
    logger::Error(kUploader, err);
    return err;
  }

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  std::string status = StatusLine(code, exchange.last_status_line);
  if (code == 204) {
    logger::Debug(kUploader, status);
    return {};
  }
  logger::Debug(kUploader, response);
  logger::Debug(kUploader, status);
  return base::Error::New(status);
}

base::Result<std::string> Download(const std::string& url, const std::string& token,
                                   const base::Env& env) {
  logger::Debug(kDownloader, "Starting download... " + url);

  base::Error err = CheckRequest(url, token);
  if (!err.ok()) return std::unexpected(err);
  Exchange exchange;
  HeaderList headers;
  base::Result<CurlHandle> curl = NewRequest(url, token, env, &exchange, &headers);
  if (!curl) return std::unexpected(curl.error());

  const std::string& dir = env.paths.download_dir;
  auto temporary = CreateTemporary(dir);
  if (!temporary) {
    logger::Error(kDownloader, temporary.error());
    return std::unexpected(temporary.error());
  }
  base::UniqueFd fd = std::move(temporary->first);
  const std::string& temporary_path = temporary->second;
  // Whatever fails from here on, the partial file goes.
  base::Cleanup remover([&temporary_path] { ::unlink(temporary_path.c_str()); });

  DownloadSink sink(fd.get(), temporary_path, *env.disk);
  CURL* c = curl->get();
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DownloadSink::OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  if (!sink.decode_error().ok()) {
    err = sink.decode_error();
  } else if (!sink.write_error().ok()) {
    err = sink.write_error();
  } else if (rc != CURLE_OK) {
    err = TransportError("GET", url, rc, exchange, c, env);
  } else if (sink.received() == 0) {
    err = base::Error::New("GET " + url + ": empty response body");
  } else if (err = sink.Finish(); err.ok()) {
    err = fd.Close(temporary_path);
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
