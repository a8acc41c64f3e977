#include "library/known.h"

#include <filesystem>
#include <system_error>

namespace lorvane::library {

shell::Answer library_known(Library& library) {
  Known known;
  auto db = library.lock();
  if (db.poisoned()) return shell::Answer::fail(kPoisonedLock);
  {
    auto stmt = db->prepare("SELECT track_id, dir FROM stems");
    if (!stmt) return shell::Answer::fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto id = stmt->text(0);
      auto dir = stmt->text(1);
      if (!id || !dir) continue;
      std::error_code ec;
      if (std::filesystem::is_directory(std::filesystem::path(*dir), ec)) known.stems.push_back(std::move(*id));
    }
  }
  {
    auto stmt = db->prepare("SELECT track_id FROM analysis");
    if (!stmt) return shell::Answer::fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto id = stmt->text(0)) known.analysed.push_back(std::move(*id));
    }
  }
  return shell::Answer::ok(known.to_json());
}

shell::Answer library_analysis(Library& library, const std::vector<std::string>& ids) {
  Json answer = Json::object();
  auto db = library.lock();
  if (db.poisoned()) return shell::Answer::fail(kPoisonedLock);
  for (const auto& id : ids) {
    auto data = db->query_text("SELECT data FROM analysis WHERE track_id = ?1", {id});
    if (!data) return shell::Answer::fail(data.error());
    if (!*data) continue;
    if (auto value = parse_saved(**data)) answer[id] = std::move(*value);
  }
  return shell::Answer::ok(std::move(answer));
}

}  // namespace lorvane::library
