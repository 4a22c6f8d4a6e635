// Launching an application named in the user's words. The name is data: it reaches a helper
// program as one argument at most, and is looked up only among the desktop entries.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

#include "kestovane_base/text.hpp"
#include "kestovane_input/macro_exec.hpp"

namespace kestovane_input::macro_exec {

namespace fs = std::filesystem;
namespace text = kestovane_base::text;
namespace launcher = kestovane_platform::launcher;

namespace {

// Handed to the launcher with each helper run. One request may run several helpers in turn, so the
// total wait can be a multiple of it.
constexpr auto kHelperLimit = std::chrono::seconds(10);
// Bounds of the walk of each folder given, so that a huge or looping tree cannot hold the
// macro for ever, nor keep the folders after it from being read.
constexpr std::size_t kMaxFolders = 4096;
// Counts the entries accepted from one root, not the files looked at.
constexpr std::size_t kMaxEntries = 20000;
// A file of exactly 262144 bytes is still read; one byte more and it is skipped before it is
// opened.
constexpr std::uintmax_t kMaxEntryBytes = 256 * 1024;

// Stripped from the two ends of a spoken name only, so a full stop or an apostrophe inside a name
// stays.
constexpr std::array<char32_t, 16> kCleanMarks{
    U'!',      U'"',      U'\'',     U',',      U'.',      U'?',      U'\u2018', U'\u2019',
    U'\u201C', U'\u201D', U'\u3002', U'\u300C', U'\u300D', U'\uFF01', U'\uFF0C', U'\uFF1F'};

bool is_clean_mark(char32_t cp) {
  return text::is_white_space(cp) ||
         std::find(kCleanMarks.begin(), kCleanMarks.end(), cp) != kCleanMarks.end();
}

// The keys are compared with the output of normalize_app_key, so each must be written in that
// form: lower case, without spaces, "-" or "_". A key written "Google Chrome" would never match;
// "googlechrome" does. The names are spelled as an application might show itself, and their order
// is the order of preference.
struct AliasGroup {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> names;
};

// Built once, on the first call, and shared from then on. The views point at string literals, so
// they stay valid for the life of the program.
const std::vector<AliasGroup>& alias_groups() {
  static const std::vector<AliasGroup> groups = {
      {{"微信", "wechat"}, {"WeChat", "微信"}},
      {{"企业微信", "wecom", "wxwork"}, {"WeCom", "企业微信"}},
      {{"飞书", "飞书会议", "lark", "feishu"}, {"Lark", "Feishu", "飞书"}},
      {{"钉钉", "dingtalk"}, {"DingTalk", "钉钉"}},
      {{"腾讯会议", "tencentmeeting", "voov"}, {"TencentMeeting", "腾讯会议"}},
      {{"qq"}, {"QQ"}},
      {{"qq音乐", "qqmusic"}, {"QQMusic", "QQ音乐"}},
      {{"网易云音乐", "neteasemusic"}, {"NeteaseMusic", "网易云音乐"}},
      {{"浏览器", "browser"}, {"Safari", "Google Chrome", "Microsoft Edge", "Arc", "Firefox"}},
      {{"谷歌浏览器", "谷歌", "chrome", "googlechrome"}, {"Google Chrome", "Chrome"}},
      {{"edge", "微软浏览器"}, {"Microsoft Edge", "Edge"}},
      {{"safari", "苹果浏览器"}, {"Safari"}},
      {{"vscode", "code", "visualstudiocode"}, {"Visual Studio Code", "Code"}},
      {{"设置", "系统设置", "系统偏好设置", "settings", "systemsettings"},
       {"System Settings", "System Preferences", "系统设置"}},
      {{"访达", "finder", "文件管理", "资源管理器"}, {"Finder", "访达"}},
      {{"终端", "terminal", "命令行"}, {"Terminal", "iTerm", "Warp", "终端"}},
      {{"备忘录", "笔记", "notes"}, {"Notes", "备忘录"}},
      {{"日历", "calendar"}, {"Calendar", "日历"}},
      {{"提醒事项", "reminders"}, {"Reminders", "提醒事项"}},
      {{"邮件", "mail"}, {"Mail", "邮件"}},
      {{"信息", "短信", "messages"}, {"Messages", "信息"}},
      {{"音乐", "music"}, {"Music", "音乐"}},
      {{"照片", "相册", "photos"}, {"Photos", "照片"}},
      {{"预览", "preview"}, {"Preview", "预览"}},
      {{"计算器", "calculator"}, {"Calculator", "计算器"}},
      {{"活动监视器", "任务管理器", "activitymonitor"}, {"Activity Monitor", "活动监视器"}},
      {{"剪映", "jianying", "capcut"}, {"JianyingPro", "CapCut", "剪映专业版"}},
      {{"wps", "wpsoffice"}, {"wpsoffice", "WPS Office"}},
      {{"word", "微软word"}, {"Microsoft Word", "Word"}},
      {{"excel", "微软excel"}, {"Microsoft Excel", "Excel"}},
      {{"ppt", "powerpoint"}, {"Microsoft PowerPoint", "PowerPoint"}},
      {{"应用商店", "appstore"}, {"App Store"}},
      {{"快捷指令", "shortcuts"}, {"Shortcuts", "快捷指令"}},
  };
  return groups;
}

// One application entry of the desktop-entry folders.
struct DesktopEntry {
  fs::path path;
  std::string id;                  // relative path below its folder, "/" written as "-"
  std::string stem;                // file name without ".desktop"
  std::vector<std::string> names;  // Name and its localised forms
  std::vector<std::string> terms;  // names, GenericName and Keywords, localised ones too
};

// Undoes the backslash escapes of a desktop-entry value: "a\sb" becomes "a b". An escape not in
// the list keeps its backslash, so "\;" comes out unchanged.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash in last place is copied as it is, which also keeps the `++i` below inside the
    // value.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += value[i];
        break;
    }
  }
  return out;
}

// "Name" matches "Name" and "Name[zh_CN]".
bool key_is(std::string_view key, std::string_view base) {
  // The rest after the base must be empty or one bracketed suffix, so "NameExtra" is refused, and
  // so is "Name[" without its closing bracket. "GenericName" never counts as "Name", since the
  // base has to come first.
  if (!key.starts_with(base)) return false;
  std::string_view rest = key.substr(base.size());
  return rest.empty() || (rest.front() == '[' && rest.back() == ']');
}

// Reads the [Desktop Entry] group; nullopt for anything that is not a visible application.
std::optional<DesktopEntry> read_entry(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The size is checked before reading, as one line could otherwise be as long as the whole file.
  if (ec || size > kMaxEntryBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  bool in_group = false, application = false, hidden = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view = text::trim_white_space(line);
    if (view.empty() || view.front() == '#') continue;
    // Any other group header switches reading off again, so a Name inside an action group further
    // down is not taken for the application's name.
    if (view.front() == '[') {
      in_group = view == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = view.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = text::trim_white_space(view.substr(0, eq));
    // Trimmed first and unescaped after, so a leading space written as "\s" survives.
    std::string value = unescape(text::trim_white_space(view.substr(eq + 1)));
    // Drops only this line, not the entry. The names and terms kept are therefore valid UTF-8 when
    // they are lowered and compared later.
    if (!text::is_valid_utf8(value)) continue;
    if (key == "Type") {
      application = value == "Application";
    } else if (key == "Hidden") {
      hidden = value == "true";
    } else if (key_is(key, "Name")) {
      entry.names.push_back(value);
      entry.terms.push_back(value);
    } else if (key_is(key, "GenericName")) {
      entry.terms.push_back(value);
    } else if (key_is(key, "Keywords")) {
      // Splits at ";". For "web;browser;" the ends are 3 and 11, giving "web" and "browser"; start
      // then becomes 12, the size, and the loop stops without an empty last word.
      std::size_t start = 0;
      while (start < value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string::npos) end = value.size();
        std::string word(
            text::trim_white_space(std::string_view(value).substr(start, end - start)));
        if (!word.empty()) entry.terms.push_back(std::move(word));
        start = end + 1;
      }
    }
  }
  if (!application || hidden) return std::nullopt;
  // The id and stem stay empty here, because they depend on how the file was found; the callers
  // fill in what they need.
  entry.path = path;
  return entry;
}

// Walks one folder's tree with a stack, within its own budget, adding to `entries`. The
// other roots are left to their own walks (`visited` holds them from the start), so that
// their entries keep their ids.
void walk_root(const fs::path& root, std::set<fs::path>& visited,
               std::vector<DesktopEntry>& entries) {
  std::vector<fs::path> stack{root};
  std::size_t folders = 0;
  // `entries` already holds what earlier roots gave, so this root's budget is measured from here.
  const std::size_t entries_before = entries.size();
  while (!stack.empty() && folders < kMaxFolders && entries.size() - entries_before < kMaxEntries) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    // The root is itself in `visited` before the walk, so its insert fails; `folders > 0` lets it
    // through as the first folder. Later folders must be new. With roots /a and /a/b, the walk of
    // /a skips /a/b, and a file x.desktop there gets the id "x.desktop" from its own walk instead
    // of "b-x.desktop".
    if (ec || (!visited.insert(real).second && folders > 0)) continue;
    ++folders;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      std::error_code entry_ec;
      // This follows links, so a linked folder is walked as well; the canonical path kept in
      // `visited` is what ends a loop of links.
      if (fs::is_directory(path, entry_ec)) {
        // Subfolders wait on the stack until this folder is finished, so its own entries come
        // before theirs.
        stack.push_back(path);
        continue;
      }
      std::string name = path.filename().string();
      if (!text::ends_with_ignore_ascii_case(name, ".desktop") ||
          !fs::is_regular_file(path, entry_ec))
        continue;
      auto entry = read_entry(path);
      if (!entry) continue;
      // 8 is the length of ".desktop". A stem that is not valid UTF-8 is emptied below, and the
      // entry can still be found by its names.
      std::string stem = name.substr(0, name.size() - 8);
      entry->stem = text::is_valid_utf8(stem) ? stem : std::string();
      // The id is formed relative to the root, not to the current folder: "kde/tool.desktop"
      // becomes "kde-tool.desktop".
      std::string relative = path.lexically_relative(root).string();
      std::replace(relative.begin(), relative.end(), '/', '-');
      entry->id = relative;
      entries.push_back(std::move(*entry));
      // The outer condition is tested only between folders, so one very full folder needs this
      // check too.
      if (entries.size() - entries_before >= kMaxEntries) break;
    }
  }
}

// The folders in order, the first folder's tree first, as the entries of a user's own folder
// take precedence over the system's. Each gets its own budget: a link to "/" in the user's
// folder must not use up the walk before the system's folders are read.
std::vector<DesktopEntry> walk_entries(const std::vector<fs::path>& roots) {
  std::vector<DesktopEntry> entries;
  std::set<fs::path> visited;  // links may point back up the tree, or into another root
  // All roots are marked before any is walked, so that a root nested in an earlier one is left to
  // its own walk. A root that does not resolve is passed over here and again below.
  for (const auto& root : roots) {
    std::error_code ec;
    if (auto real = fs::canonical(root, ec); !ec) visited.insert(real);
  }
  std::set<fs::path> walked;  // a root given twice is read once
  for (const auto& root : roots) {
    std::error_code ec;
    auto real = fs::canonical(root, ec);
    if (!ec && walked.insert(real).second) walk_root(root, visited, entries);
  }
  return entries;
}

// Both keys must come from normalize_app_key. An exact match gives 1000, a prefix 400, a match
// elsewhere 200, less 10 for each place down the candidate list: an exact match on the third
// candidate gives 980. Only the entry may be the longer one; a candidate that merely contains the
// entry's key scores 0. With the six candidates the browser group can give, the loss is at most
// 50, so the kind of match outweighs the position.
int match_score(const std::string& entry_key, const std::string& candidate_key,
                std::size_t position) {
  int base = 0;
  if (entry_key == candidate_key)
    base = 1000;
  else if (entry_key.starts_with(candidate_key))
    base = 400;
  else if (entry_key.find(candidate_key) != std::string::npos)
    base = 200;
  else
    return 0;
  return base - 10 * static_cast<int>(position);
}

// Looks at the stem and the names only, not at keywords. Returns null when nothing scores above 0.
// The pointer leads into `entries`, which must not change while it is in use.
const DesktopEntry* best_scored(const std::vector<DesktopEntry>& entries,
                                const std::vector<std::string>& candidates) {
  std::vector<std::string> candidate_keys;
  for (const auto& c : candidates) candidate_keys.push_back(normalize_app_key(c));
  const DesktopEntry* best = nullptr;
  int best_score = 0;
  for (const auto& entry : entries) {
    std::vector<std::string> keys{normalize_app_key(entry.stem)};
    for (const auto& name : entry.names) keys.push_back(normalize_app_key(name));
    for (std::size_t i = 0; i < candidate_keys.size(); ++i) {
      for (const auto& key : keys) {
        int score = match_score(key, candidate_keys[i], i);
        // Strictly greater, so on a tie the earlier entry stays, and with it the precedence of the
        // first folders.
        if (score > best_score) {
          best_score = score;
          best = &entry;
        }
      }
    }
  }
  return best;
}

// The first entry, candidate by candidate, with a term equal to the candidate, else one
// that contains it; letter case set aside.
const DesktopEntry* installed_match(const std::vector<DesktopEntry>& entries,
                                    const std::vector<std::string>& candidates) {
  // Unlike best_scored this also searches GenericName and Keywords, and it leaves spaces and
  // hyphens in place. Both passes are done for one candidate before the next, so a partial match
  // of the user's own word beats an equal match of an alias.
  for (const auto& candidate : candidates) {
    std::string wanted = text::to_lower_full(candidate);
    for (const auto& entry : entries) {
      for (const auto& term : entry.terms) {
        if (text::to_lower_full(term) == wanted) return &entry;
      }
    }
    for (const auto& entry : entries) {
      for (const auto& term : entry.terms) {
        if (text::to_lower_full(term).find(wanted) != std::string::npos) return &entry;
      }
    }
  }
  return nullptr;
}

bool is_url(std::string_view name) {
  auto colon = name.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (char c : name.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A candidate taken as a desktop-entry id: a plain file name, nothing that could climb out of
// the folders.
bool usable_as_id(std::string_view candidate) {
  // The leading-dot test refuses "..", and a NUL would cut the path short once it became a C
  // string.
  return !candidate.empty() && candidate.front() != '.' &&
         candidate.find('/') == std::string_view::npos &&
         candidate.find('\0') == std::string_view::npos;
}

// The ways of starting something on this desktop, with the helper programs looked up once per
// request. Each method reports plain success or failure, so the caller can go on to its next idea.
// It keeps a reference to the desktop's launcher, which must outlive it.
class Attempts {
 public:
  explicit Attempts(const Desktop& desktop)
      : launcher_(*desktop.launcher),
        gio_(launcher::helper_program("gio")),
        gtk_launch_(gio_ ? std::nullopt : launcher::helper_program("gtk-launch")),
        xdg_open_(gio_ ? std::nullopt : launcher::helper_program("xdg-open")) {}

  // No result from the launcher and a non-zero exit code both count as failure.
  bool succeeded(const fs::path& program, std::vector<std::string> args) {
    auto code = launcher_.run(program, args, kHelperLimit);
    return code && *code == 0;
  }

  bool open(const std::string& target) {
    if (gio_) return succeeded(*gio_, {"open", target});
    if (xdg_open_) return succeeded(*xdg_open_, {target});
    return false;
  }

  // gio takes the path of the entry's file, while gtk-launch takes the desktop-entry id, so
  // callers must set `id` before they come here.
  bool launch(const DesktopEntry& entry) {
    if (gio_) return succeeded(*gio_, {"launch", entry.path.string()});
    if (gtk_launch_) return succeeded(*gtk_launch_, {entry.id});
    return false;
  }

  bool start(const fs::path& program) { return launcher_.start_detached(program).has_value(); }

 private:
  launcher::Launcher& launcher_;
  // gio_ has to stay first: members are initialised in this order, and the other two read it to
  // decide whether to look for their program at all.
  std::optional<fs::path> gio_, gtk_launch_, xdg_open_;
};

// An existing path or a URL: a desktop entry is launched, an executable started, anything
// else opened with its default application.
bool try_direct(Attempts& attempts, std::string_view name) {
  // False means not found or not started, and the caller then goes on to the installed
  // applications.
  if (is_url(name)) return attempts.open(std::string(name));
  std::error_code ec;
  fs::path path(name);
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return false;
  // The absolute path begins with "/", so a file called "-x" cannot be read as an option by the
  // helper.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return false;
  // Folders usually carry the execute bit as well; this test keeps them from being started, and
  // they go on to be opened.
  if (fs::is_regular_file(status)) {
    if (text::ends_with_ignore_ascii_case(absolute.filename().string(), ".desktop")) {
      // An entry file that is not a visible application falls through to the plain open at the
      // end.
      auto entry = read_entry(absolute);
      if (entry) {
        entry->id = absolute.filename().string();
        return attempts.launch(*entry);
      }
    } else if (::access(absolute.c_str(), X_OK) == 0) {
      return attempts.start(absolute);
    }
  }
  return attempts.open(absolute.string());
}

}  // namespace

// Finds the ends in code points, then turns them into byte offsets. For 「微信」, with three bytes to
// each character, begin is 1 and end is 3, so bytes 3 to 9 are kept: 微信.
std::string clean_app_query(std::string_view name) {
  std::u32string cps = text::to_code_points(name);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_clean_mark(cps[begin])) ++begin;
  while (end > begin && is_clean_mark(cps[end - 1])) --end;
  // Only the ends are touched, so the original bytes in between are kept as they were.
  std::size_t byte_begin = 0, byte_end = name.size(), index = 0;
  // When nothing is stripped from the end, `end` is never reached and byte_end keeps its starting
  // value, the full size.
  for (auto cp : text::CodePoints(name)) {
    if (index == begin) byte_begin = cp.offset;
    if (index == end) {
      byte_end = cp.offset;
      break;
    }
    ++index;
  }
  // A name made only of marks leaves begin and end both at the size, and byte_begin still at 0;
  // without this return the whole name would come back.
  if (begin == end) return {};
  return std::string(name.substr(byte_begin, byte_end - byte_begin));
}

// Makes spellings comparable: "Visual Studio Code" and "visual-studio_code" both become
// "visualstudiocode". Whole code points are copied, so no multi-byte character is split.
std::string normalize_app_key(std::string_view name) {
  std::string kept;
  for (auto cp : text::CodePoints(name)) {
    if (text::is_white_space(cp.value) || cp.value == U'-' || cp.value == U'_') continue;
    kept.append(name.substr(cp.offset, cp.length));
  }
  return text::to_lower_full(kept);
}

// The user's own words come first, so they carry the best position in match_score. For "Chrome"
// the result is "Chrome", "Google Chrome"; the group's own "Chrome" is dropped as a repeat.
std::vector<std::string> app_name_candidates(std::string_view cleaned) {
  std::vector<std::string> candidates{std::string(cleaned)};
  std::string key = normalize_app_key(cleaned);
  for (const auto& group : alias_groups()) {
    if (std::find(group.keys.begin(), group.keys.end(), key) == group.keys.end()) continue;
    for (std::string_view name : group.names) {
      bool repeat = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) {
        return text::equals_ignore_ascii_case(c, name);
      });
      if (!repeat) candidates.emplace_back(name);
    }
  }
  return candidates;
}

std::expected<void, InputError> open_application(std::string_view app) {
  return open_application(app, Desktop::current());
}

std::expected<void, InputError> open_application(std::string_view app, const Desktop& desktop) {
  std::string cleaned = clean_app_query(app);
  if (cleaned.empty()) return std::unexpected(InputError::key_simulation("应用名称为空"));
  // A name with both braces is a template whose placeholder was never filled in, so it is refused
  // before anything is looked up.
  if (cleaned.find('{') != std::string::npos && cleaned.find('}') != std::string::npos)
    return std::unexpected(InputError::key_simulation(
        "该指令为通配模板，请通过语音说出具体应用名称（例如「打开微信」）"));
  return windows::open_application(cleaned, desktop);
}

namespace windows {

// Goes from the most literal reading to the loosest: a path or URL, the best-scoring name, any
// matching term, then a file named after a candidate. A failed launch does not end the search; the
// next reading is tried.
std::expected<void, InputError> open_application(std::string_view cleaned, const Desktop& desktop) {
  Attempts attempts(desktop);
  if (try_direct(attempts, cleaned)) return {};

  std::vector<std::string> candidates = app_name_candidates(cleaned);
  std::vector<fs::path> dirs = desktop.launcher->environment().application_dirs();
  std::vector<DesktopEntry> entries = walk_entries(dirs);

  if (const DesktopEntry* best = best_scored(entries, candidates); best && attempts.launch(*best))
    return {};
  if (const DesktopEntry* hit = installed_match(entries, candidates); hit && attempts.launch(*hit))
    return {};
  // Asks for the file by name, so it does not depend on the walk having reached it within its
  // budget.
  for (const auto& candidate : candidates) {
    if (!usable_as_id(candidate)) continue;
    for (const auto& dir : dirs) {
      fs::path path = dir / (candidate + ".desktop");
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) continue;
      auto entry = read_entry(path);
      if (!entry) continue;
      entry->id = candidate + ".desktop";
      if (attempts.launch(*entry)) return {};
      break;  // the first folder that has the id is the one it names
    }
  }
  // Also returned when an entry was found but no launch of it succeeded.
  return std::unexpected(InputError::key_simulation("未找到应用「" + std::string(cleaned) + "」"));
}

}  // namespace windows

}  // namespace kestovane_input::macro_exec
