/*
 * Copies the client's share and directory entries into plain records, decoding attribute bits and
 * converting times on the way.
 */
#include "operations.hpp"

#include "rules.hpp"

namespace vantrel::smb_addon {

ShareRecord share_record(const smb::ShareInfo& s) {
  return ShareRecord{s.name, share_is_disk(s.type), s.remark};
}

EntryRecord entry_record(const smb::DirEntry& e) {
  EntryRecord r;
  r.name = e.name;
  r.folder = (e.attributes & file_attribute_directory) != 0;
  // A double holds integers exactly up to 2^53; larger sizes are rounded.
  r.size = static_cast<double>(e.end_of_file);
  r.modified_ms = filetime_to_ms(e.last_write_time);
  r.link = (e.attributes & file_attribute_reparse_point) != 0;
  r.hidden = (e.attributes & file_attribute_hidden) != 0;
  return r;
}

std::vector<EntryRecord> entry_records(const std::vector<smb::DirEntry>& entries) {
  std::vector<EntryRecord> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // These name the folder itself and its parent, not children, so the result can be shorter than
    // the input.
    if (e.name == "." || e.name == "..") continue;
    out.push_back(entry_record(e));
  }
  return out;
}

}  // namespace vantrel::smb_addon
