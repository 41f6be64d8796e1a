// What the packing and the unpacking share of libzip: handles that release
// themselves and libzip's errors as ours. Internal to archive/zip_*.
#pragma once

#include <zip.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace archive {

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// "<context>: <libzip's message for the handle's last error>", keeping the
// errno of a system error (a write that found no space left), so that callers
// see its kind through libzip's text.
inline base::Error ZipError(const std::string& context, zip_t* za) {
  const zip_error_t* error = zip_get_error(za);
  const int err = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
  return base::Error::FromErrno(err, context + ": " + zip_strerror(za));
}

// "open <path>: <libzip's message for `code`>", for a failed zip_open.
inline base::Error ZipOpenError(const std::string& path, int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  base::Error e = base::Error::New("open " + path + ": " + zip_error_strerror(&error));
  zip_error_fini(&error);
  return e;
}

}  // namespace archive
