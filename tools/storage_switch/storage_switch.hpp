// storage_switch: takes a node out of vod cloud mode, once.
//
// Every vod whose file location is "cloud" is removed (with its whole
// multimedia group, its media link and its broker key) and its download
// schedule replaced by a WAITING "cloud" schedule, so the title is
// downloaded again; then the NFS share is unmounted, the cloud link, the
// engine's fstab lines and the unmounted per-peer mount points go, and the
// settings row "isVodCloudV2Migrated" records that the switch-over is done.
//
// A run counts as done only when no cloud vod is left and every title was
// rescheduled; otherwise the mount stays (the titles left are still served
// from it) and the next run goes on. The guard row is written "0" with the
// first removal: a run that finds it so and no cloud vod left finishes the
// retirement of the mount that an earlier run began.
//
// The program links the platform layer only: it maps its own row structs
// onto the engine's declarations of the media tables (platform/media_tables)
// and opens media.db on a handle of its own, without the engine's
// connection pragmas (no foreign keys, no journal-mode change). Child
// processes go through the process runner, paths through the path root, the
// level-9 broker address and password come from the node settings, as for
// the engine.
//
// Thread-safety: one StorageSwitch per thread; it is meant for one run.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/db/database.hpp"
#include "platform/db/mapping.hpp"
#include "platform/redis.hpp"

namespace qvn::storage_switch {

inline constexpr const char* DATABASE_URL = "sqlite:////var/db/vod/media.db";
inline constexpr const char* kVodRoot = "/var/www/vod/";
inline constexpr const char* kHome = "/home/quorvane";
inline constexpr const char* kCloudLink = "/home/quorvane/vod-cloud";

// The rows of the media tables as this program reads them.
struct Subtitle {
  std::optional<long long> id;
  std::optional<std::string> name, language, type;
  std::optional<long long> id_vod;
  static const platform::db::Mapping<Subtitle>& mapping();
};

struct Multimedia {
  std::optional<long long> id;
  std::optional<std::string> original_title;
  static const platform::db::Mapping<Multimedia>& mapping();
};

struct MetadataVod {
  std::optional<long long> id;
  std::optional<std::string> original_title, portuguese_title, portuguese_title_episode, season,
      episode_number, category, year, box_office, ranking, original_language, age_rating, synopsis,
      synopsis_summary, audio, subtitled, version;
  std::optional<long long> id_nation_source, id_provider, id_studio, id_vod;
  static const platform::db::Mapping<MetadataVod>& mapping();
};

struct Setting {
  std::string key;
  std::optional<std::string> value;
  static const platform::db::Mapping<Setting>& mapping();
};

struct FileLocation {
  std::optional<long long> id;
  long long vod_id = 0;
  std::string location;
  static const platform::db::Mapping<FileLocation>& mapping();
};

struct Schedule {
  std::optional<long long> id;
  std::string vod_id;
  std::string title_metadata;
  std::optional<platform::db::TimePoint> start_datetime, end_datetime;
  std::string status;
  std::optional<std::string> alert_message, download_type;
  static const platform::db::Mapping<Schedule>& mapping();
};

struct Vod {
  std::optional<long long> id;
  std::optional<std::string> name, path;
  std::optional<platform::db::TimePoint> created_at, updated_at;
  std::optional<long long> size;
  std::optional<platform::db::TimePoint> quarantine;
  std::optional<std::string> video_duration;
  std::optional<bool> available;
  std::optional<long long> id_multimedia;
  static const platform::db::Mapping<Vod>& mapping();
};

// One vod to switch over: its name and the title of one of its schedules
// (none when it has no schedule).
struct CloudEntry {
  std::string vod_id;
  std::optional<std::string> title_metadata;
  friend bool operator==(const CloudEntry&, const CloudEntry&) = default;
};

// What delete_vod did.
struct Removal {
  enum class Kind {
    Removed,   // rows committed away; media and key removal started
    NotFound,  // no vod of that name (already removed, or stored without one)
    Failed,    // nothing changed in the database
  };
  Kind kind = Kind::Failed;
  std::vector<std::string> names;  // Removed: the names of the vods removed
};

class StorageSwitch {
 public:
  // Reads nothing yet: the database is opened and the broker reached on
  // first use.
  StorageSwitch();
  ~StorageSwitch();
  StorageSwitch(const StorageSwitch&) = delete;
  StorageSwitch& operator=(const StorageSwitch&) = delete;

  // The whole switch-over and its report on standard output.
  void main();

  std::optional<std::vector<CloudEntry>> get_cloud_list();
  // Removes the vod named vod.vod_id with its whole multimedia group (group
  // id null or 0 is no group) and, in the same transaction, gives each
  // entry of `titles` whose vod goes with it its new schedule
  // (reschedule_vod), so no title is left removed and unscheduled; the
  // guard row is written "0" in that transaction too. When any of it fails
  // (after its line) nothing changes. Media and broker keys go after the
  // commit.
  Removal delete_vod(const CloudEntry& vod, std::span<const CloudEntry> titles = {});
  // Replaces the first schedule of the vod by a WAITING "cloud" one, in one
  // transaction. False after a failure (the old schedule stays).
  bool reschedule_vod(const CloudEntry& vod);
  // Starts removing /var/www/vod/<vod_id> (a directory, or a link that is
  // removed without being followed).
  void delete_disk_files(const std::string& vod_id);
  std::optional<std::string> get_mountpoint();
  // The fstab clean-up; false (after its line) when it failed.
  bool set_fstab();
  std::optional<bool> is_cloud();
  std::optional<bool> is_already_migrated();
  // Unmounts the share and removes the cloud link, the fstab lines and the
  // unmounted mount points; false (after its line) when a step failed.
  bool disable_cloud();
  bool set_migrated_info();

 private:
  std::optional<bool> read_flag(const std::string& key, bool missing_is_error);
  // Whether the guard row exists (an earlier run began the switch-over).
  bool switch_over_begun();
  // How many vods still have a cloud location; nullopt after a failure.
  std::optional<long long> cloud_vods_left();
  platform::redis::Pool& broker();
  void remove_cloud_entries();

  platform::db::Database db_;
  platform::db::App app_;
  std::unique_ptr<platform::redis::Pool> broker_;
};

// The program: runs one switch-over. Always 0.
int run();

}  // namespace qvn::storage_switch
