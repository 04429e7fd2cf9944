/*
 * Streams a list of files through libarchive into a string. makeTarGz sets up filter and format,
 * opens the archive with appendTo as its output, writes a header and then the content for each
 * file, and closes it. On an error the output may hold part of an archive, so it is of use only
 * after success.
 */
#include "panel/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace nubo {

namespace {

// libarchive takes the returned count as the bytes consumed, so the full size reports success.
la_ssize_t appendTo(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// Copies the message, because the text belongs to the archive and goes when the caller frees it.
Error failure(archive* a) {
  const char* why = archive_error_string(a);
  return Error::msg(std::string("informe: ") + (why ? why : "no se pudo comprimir"));
}

}  // namespace

Error makeTarGz(const std::vector<ArchiveFile>& files, int64_t mtime, std::string& out) {
  out.clear();
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  if (!a) return Error::msg("informe: sin memoria");
  // pax keeps names in UTF-8 whatever their length; the gzip header carries no name or time, so
  // the same files give the same bytes.
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) return failure(a.get());
  (void)archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
  // One byte as the last block's size means that the output isn't padded to a full block.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    return failure(a.get());
  }
  for (const ArchiveFile& f : files) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname_utf8(e.get(), f.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0600);
    // The size goes into the tar header, so it must be set before the header is written.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(f.content.size()));
    archive_entry_set_mtime(e.get(), mtime, 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return failure(a.get());
    if (!f.content.empty() && archive_write_data(a.get(), f.content.data(), f.content.size()) !=
                                  static_cast<la_ssize_t>(f.content.size())) {
      return failure(a.get());
    }
  }
  // Closing writes the end of the archive and flushes the compressor, so errors can still appear
  // here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failure(a.get());
  return {};
}

}  // namespace nubo
