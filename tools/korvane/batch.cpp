#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string with_extension(const fs::path& p, const OutputFormat* forced) {
  if (forced == nullptr) return p.string();
  fs::path q = p;
  q.replace_extension(forced->extension);
  return q.string();
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

Plan plan_jobs(const std::vector<std::string>& inputs, const std::string& output,
               const OutputFormat* forced) {
  Plan plan;
  bool many = inputs.size() > 1 || is_directory(output) ||
              (!output.empty() && output.back() == '/');
  for (const std::string& in : inputs) many = many || is_directory(in);

  if (!many) {
    plan.jobs.push_back({inputs.front(), output, false});
    return plan;
  }

  std::set<std::string> taken;
  auto add = [&](const std::string& input, const fs::path& relative) {
    std::string out = with_extension(fs::path(output) / relative, forced);
    if (!taken.insert(out).second) {
      plan.errors.push_back(input + ": another input is also written to " + out);
      return;
    }
    plan.jobs.push_back({input, out, true});
  };

  for (const std::string& in : inputs) {
    std::error_code ec;
    if (!is_directory(in)) {
      add(in, fs::path(in).filename());
      continue;
    }
    std::vector<fs::path> found;
    fs::recursive_directory_iterator it(in, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      plan.errors.push_back(in + ": " + ec.message());
      continue;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code fileEc;
      if (it->is_regular_file(fileEc) && has_image_extension(it->path().string()))
        found.push_back(it->path());
    }
    if (ec) plan.errors.push_back(in + ": " + ec.message());
    std::sort(found.begin(), found.end());
    if (found.empty()) plan.errors.push_back(in + ": no images in a supported format");
    for (const fs::path& p : found) add(p.string(), p.lexically_relative(in));
  }
  return plan;
}

bool make_parent_dirs(const std::string& path, std::string* reason) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    *reason = "cannot create directory " + parent.string() + ": " + ec.message();
    return false;
  }
  return true;
}

void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
  threads = unsigned(std::min<size_t>(std::max(1u, threads), count));
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  if (threads <= 1) {
    worker();
    return;
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
}
