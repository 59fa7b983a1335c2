// walk_report: the figures of one walk written by walk_tracer.cc.
//
// The walk is the list of distinct caller -> callee pairs of product
// functions (those defined under library/, engine/, protocols/, daemon/
// and tools/ of the source tree) under main, in the order each pair first
// occurred.  A function is known by its name and file (llvm-symbolizer on
// the program), so the copies a compiler makes of one function count once.
// A module is a source file's base name without ".cc" or ".h".
//
//   steps     the pairs
//   changes   the pairs whose caller and callee lie in different modules
//   returns   the changes into a module that an earlier change entered
//             (or main's module) and an earlier change left
//   entered   for one module, the changes into it
//
// usage: walk_report [-m module] [-l listing] source-dir walk-file
//   -m  the module whose entries are counted (default px_filing)
//   -l  writes every step there, numbered, changes and returns marked
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Fn {
  std::string name, file, module;
  bool product = false;
};

struct Raw {
  unsigned long root, caller, callee;
};

// A string field of llvm-symbolizer's JSON object `obj` ("" when absent).
std::string field(const std::string &obj, const std::string &key) {
  const std::string tag = "\"" + key + "\":\"";
  size_t at = obj.find(tag);
  if (at == std::string::npos) return "";
  std::string v;
  for (at += tag.size(); at < obj.size() && obj[at] != '"'; ++at) {
    if (obj[at] == '\\' && at + 1 < obj.size()) ++at;
    v += obj[at];
  }
  return v;
}

// The function of each offset and the file it is defined in (llvm-symbolizer:
// its DWARF declaration, which addr2line's line table can give wrongly for
// functions defined in headers).
bool symbolize(const std::string &exe, const std::vector<unsigned long> &offsets, std::vector<Fn> &out) {
  std::vector<std::string> args = {"llvm-symbolizer", "--output-style=JSON", "--demangle", "--no-inlines",
                                   "--obj=" + exe};
  for (unsigned long o : offsets) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%lx", o);
    args.push_back(buf);
  }
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
  out.clear();
  const std::string mark = "{\"Address\":";
  for (size_t at = text.find(mark); at != std::string::npos;) {
    const size_t next = text.find(mark, at + mark.size());
    const std::string obj = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    Fn f;
    f.name = field(obj, "FunctionName");
    std::string file = field(obj, "StartFileName");
    if (file.empty()) file = field(obj, "FileName");
    // As the compiler saw it ("build/engine/../../engine/x.cc"), made plain.
    f.file = std::filesystem::path(file).lexically_normal();
    out.push_back(f);
    at = next;
  }
  return out.size() == offsets.size();
}

std::string module_of(const std::string &file) {
  std::string base = file.substr(file.rfind('/') + 1);
  for (const char *ext : {".cc", ".h", ".c"}) {
    const size_t n = strlen(ext);
    if (base.size() > n && base.compare(base.size() - n, n, ext) == 0) return base.substr(0, base.size() - n);
  }
  return base;
}

bool product_file(const std::string &file, const std::string &src) {
  if (file.compare(0, src.size() + 1, src + "/") != 0) return false;
  const std::string rel = file.substr(src.size() + 1);
  for (const char *dir : {"library/", "engine/", "protocols/", "daemon/", "tools/"})
    if (rel.compare(0, strlen(dir), dir) == 0) return true;
  return false;
}

int usage() {
  fprintf(stderr, "usage: walk_report [-m module] [-l listing] source-dir walk-file\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string focus = "px_filing", listing;
  int opt;
  while ((opt = getopt(argc, argv, "m:l:")) != -1) {
    if (opt == 'm') focus = optarg;
    else if (opt == 'l') listing = optarg;
    else return usage();
  }
  if (argc - optind != 2) return usage();
  char real[4096];
  if (!realpath(argv[optind], real)) {
    fprintf(stderr, "walk_report: no such directory: %s\n", argv[optind]);
    return 1;
  }
  const std::string src = real;

  std::ifstream in(argv[optind + 1]);
  std::string line, exe;
  if (!std::getline(in, line) || line.compare(0, 4, "exe ") != 0) {
    fprintf(stderr, "walk_report: not a walk: %s\n", argv[optind + 1]);
    return 1;
  }
  exe = line.substr(4);
  std::vector<Raw> raws;
  std::set<unsigned long> seen;
  while (std::getline(in, line)) {
    Raw r;
    if (sscanf(line.c_str(), "%lx %lx %lx", &r.root, &r.caller, &r.callee) != 3) continue;
    raws.push_back(r);
    seen.insert(r.root);
    seen.insert(r.callee);
    if (r.caller) seen.insert(r.caller);
  }
  const std::vector<unsigned long> offsets(seen.begin(), seen.end());
  std::vector<Fn> fns;
  if (!symbolize(exe, offsets, fns)) {
    fprintf(stderr, "walk_report: llvm-symbolizer failed on %s\n", exe.c_str());
    return 1;
  }
  std::map<unsigned long, Fn> by_offset;
  for (size_t i = 0; i < offsets.size(); ++i) {
    Fn &f = fns[i];
    f.product = product_file(f.file, src);
    f.module = module_of(f.file);
    by_offset[offsets[i]] = f;
  }

  // The steps under main, each pair of functions once.
  struct Step {
    const Fn *caller, *callee;
  };
  std::vector<Step> steps;
  std::set<std::pair<std::string, std::string>> pairs;
  const Fn *main_fn = nullptr;
  int outside = 0;  // pairs with a side outside the product
  for (const Raw &r : raws) {
    const Fn &root = by_offset[r.root];
    if (root.name != "main") continue;
    if (!r.caller) {
      main_fn = &root;
      continue;
    }
    const Fn &a = by_offset[r.caller], &b = by_offset[r.callee];
    if (!a.product || !b.product) {
      ++outside;
      continue;
    }
    if (pairs.insert({a.name + "@" + a.file, b.name + "@" + b.file}).second) steps.push_back({&a, &b});
  }
  if (!main_fn) {
    fprintf(stderr, "walk_report: main never entered in %s\n", argv[optind + 1]);
    return 1;
  }

  std::set<std::string> entered = {main_fn->module}, left, modules = {main_fn->module};
  std::map<std::string, int> entries, returns_into;
  int changes = 0, returns = 0;
  FILE *list = listing.empty() ? nullptr : fopen(listing.c_str(), "w");
  int n = 0;
  for (const Step &s : steps) {
    ++n;
    const std::string &from = s.caller->module, &to = s.callee->module;
    modules.insert(to);
    const bool change = from != to;
    bool back = false;
    if (change) {
      ++changes;
      ++entries[to];
      back = entered.count(to) && left.count(to);
      if (back) ++returns, ++returns_into[to];
      entered.insert(to);
      left.insert(from);
    }
    if (list)
      fprintf(list, "%5d %c %s:%s -> %s:%s\n", n, back ? 'R' : change ? 'C' : ' ', from.c_str(),
              s.caller->name.c_str(), to.c_str(), s.callee->name.c_str());
  }
  if (list) fclose(list);

  std::vector<std::pair<int, std::string>> most;
  for (const auto &[m, k] : entries) most.push_back({-k, m});
  std::sort(most.begin(), most.end());
  printf("  steps              %6zu\n", steps.size());
  printf("  changes of module  %6d\n", changes);
  printf("  returns            %6d\n", returns);
  printf("  %-18s %6d  (changes into it; %d of them returns)\n", (focus + " entered").c_str(), entries[focus],
         returns_into[focus]);
  printf("  modules            %6zu\n", modules.size());
  printf("  most entered:");
  for (size_t i = 0; i < most.size() && i < 8; ++i)
    printf("%s %s %d/%d", i ? "," : "", most[i].second.c_str(), -most[i].first, returns_into[most[i].second]);
  printf("  (entries/returns)\n");
  if (outside) printf("  (%d pairs with a side outside the product left out)\n", outside);
  return 0;
}
