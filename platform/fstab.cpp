/*
 * Recognises, removes and appends the engine's cloud NFS lines in /etc/fstab. The pure text
 * functions decide what the new text is. append_line and remove_cloud_mount_lines read the file
 * directly and change it only through the privileged commands given as RunCommand.
 */
#include "platform/fstab.hpp"

#include <regex>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qvn::platform::fstab {

bool is_cloud_mount_line(std::string_view line) {
  // Source, mount point and type; options and the rest may follow.
  static const std::regex pattern(
      R"(^[ \t]*[^ \t#:]+:/home/quorvane/vod[ \t]+/home/quorvane/vod-cloud-[0-9]+[ \t]+nfs([ \t].*)?$)");
  // "host:/home/quorvane/vod /home/quorvane/vod-cloud-2 nfs defaults 0 0" matches. A line starting
  // with '#', or of type "nfs4", does not.
  return std::regex_match(line.begin(), line.end(), pattern);
}

std::string without_cloud_mount_lines(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    // A CRLF line is matched without its carriage return but, when kept, is copied with its
    // original ending.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_cloud_mount_line(line)) kept.append(text.substr(start, next - start));
    start = next;
  }
  return kept;
}

std::string append_text(std::string_view current, std::string_view line) {
  std::string text;
  // Only the text to append is returned: current "a" with line "b\n" gives "\nb\n".
  if (!current.empty() && current.back() != '\n') text += '\n';
  text += line;
  return text;
}

void append_line(const RunCommand& run, const std::string& line) {
  const std::string fstab = paths::resolve(kFstab).string();
  run({"sudo", "tee", "-a", fstab}, append_text(files::read_file(fstab, kFstab), line));
}

void remove_cloud_mount_lines(const RunCommand& run) {
  const std::string fstab = paths::resolve(kFstab).string();
  // The backup comes before the try, so a failed backup leaves no new file to remove.
  run({"sudo", "cp", fstab, paths::resolve(kBackup).string()}, std::nullopt);
  const std::string text = files::read_file(fstab, kFstab);
  std::string kept = without_cloud_mount_lines(text);
  if (kept == text) return;
  const std::string fresh = paths::resolve(kNew).string();
  try {
    run({"sudo", "cp", "-p", fstab, fresh}, std::nullopt);
    run({"sudo", "tee", fresh}, std::move(kept));
    // On disk before the rename makes it the file read at boot.
    run({"sudo", "sync", fresh}, std::nullopt);
    run({"sudo", "mv", "-T", fresh, fstab}, std::nullopt);
  } catch (...) {
    try {
      run({"sudo", "rm", "-f", fresh}, std::nullopt);
    } catch (...) {
      // The failure that matters is the one being reported.
    }
    throw;
  }
}

}  // namespace qvn::platform::fstab
