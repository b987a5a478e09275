// XMP keyword sidecars: beside each file of an event's photos, "{stem}.xmp"
// whose dc:subject bag lists the photo's confirmed numbers and the name, team
// and class of their riders. A sidecar is ours only while it holds the
// creator mark xmp:CreatorTool="Pellix"; any other file is never changed.
// Contents go to a temporary file beside the sidecar and are renamed into
// place; a new sidecar never replaces an entry that appeared meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/services.h"
#include "library/library.h"

namespace pellix {

// The sidecar file format (UTF-8, LF line ends; 406 bytes with no keywords).
struct XmpSidecar {
  static constexpr std::string_view kCreatorMark = "xmp:CreatorTool=\"Pellix\"";
  // The whole file for the keywords, in order.
  static std::string content(const std::vector<std::string>& keywords);
  // The sidecar of a photo file: its extension replaced by "xmp", or ".xmp"
  // added to a name without one (a leading dot does not count).
  static std::filesystem::path path_for(const std::filesystem::path& photo);
};

// What the keyword job did; the job sends it as {"written", "skipped", "errors"}.
struct KeywordReport {
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> errors;  // "{photo path}: {error text}"
};

enum class SidecarOutcome { Written, LeftAlone };

// & < > " become &amp; &lt; &gt; &quot;; everything else stays.
std::string xml_escape(std::string_view text);

// Appends "<rdf:li>{escaped keyword}</rdf:li>" for each keyword.
void xmp_keyword_items(const std::vector<std::string>& keywords, std::string& out);

// Writes the sidecar of the photo file: a new one, or ours replaced whole;
// left alone when the file is not ours or cannot be read as UTF-8 text.
// Errors: Io "not a plain file: {sidecar}" for a folder, link, FIFO, socket
// or device there; the system's error otherwise.
Result<SidecarOutcome> write_xmp_sidecar(const std::filesystem::path& photo, const std::vector<std::string>& keywords);

// Writes the sidecars of the event's visible photos that have confirmed
// numbers, in sidecar path order, with progress (i, n) before each and (n, n)
// at the end. Errors (before any write): EventNotFound, Sqlite.
Result<KeywordReport> write_event_keywords(Library& lib, std::string_view event_id, const JobProgress& progress);

}  // namespace pellix
