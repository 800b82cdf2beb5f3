// Terminal prompts in raw mode.
#include "vorlactl/internal/vlutils/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>

namespace vorla::ctl {

namespace {

// Asks questions directly on terminal file descriptors, key by key. Each prompt first checks that
// its input is a terminal; otherwise the fallback prompter answers, except for secrets, which are
// refused. Text answers go through RawLine and choices through List. Both hold a RawMode object
// while they read keys, so the former terminal settings return on every way out, and both draw
// through Write. An empty optional means a cancel, end of input or a terminal that could not be
// switched.
constexpr char kCtrlC = 3;
constexpr char kCtrlD = 4;
// Terminals send either 127 or 8 for the Backspace key, so both are handled alike.
constexpr char kBackspace = 127;
constexpr char kCtrlH = 8;

// Raw mode on a terminal for the lifetime of the object: no echo, no line buffering, no signals from keys
// (Ctrl-C arrives as a byte and cancels the prompt).
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    ok_ = tcgetattr(fd_, &old_) == 0;
    if (!ok_) return;
    termios raw = old_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    // Without IXON, Ctrl-S and Ctrl-Q no longer pause output; without ICRNL, Enter arrives as '\r'
    // instead of '\n'.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    // A read waits until at least one byte is there, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH also drops input typed before the switch, so early keys do not answer the prompt.
    ok_ = tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    // Restores only what was really changed; after a failed constructor old_ may hold nothing
    // useful.
    if (ok_) tcsetattr(fd_, TCSAFLUSH, &old_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  termios old_{};
  bool ok_ = false;
};

// One key: a byte, or an arrow as 'A' (up), 'B' (down), 'C' (right), 'D' (left) with `arrow` set.
struct Key {
  char c = 0;
  bool arrow = false;
  bool eof = false;
};

// Turns raw bytes into one key. Up arrow, for example, arrives as ESC [ A or ESC O A and gives c =
// 'A' with arrow set. Any other sequence gives c = 0, which the callers ignore as a control
// character.
Key ReadKey(int fd) {
  Key k;
  char b = 0;
  ssize_t n;
  // A signal that interrupts the wait is not the end of input, so the read is repeated.
  while ((n = ::read(fd, &b, 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) {
    k.eof = true;
    return k;
  }
  if (b != '\x1b') {
    k.c = b;
    return k;
  }
  char seq[2] = {};
  if (::read(fd, &seq[0], 1) != 1 || ::read(fd, &seq[1], 1) != 1) return k;
  if ((seq[0] == '[' || seq[0] == 'O') && seq[1] >= 'A' && seq[1] <= 'D') {
    k.arrow = true;
    k.c = seq[1];
  }
  return k;
}

// Compares without regard to case, byte by byte; the unsigned char parameter keeps tolower defined
// for bytes above 127.
bool Contains(const std::string& text, const std::string& filter) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  return lower(text).find(lower(filter)) != std::string::npos;
}

}  // namespace

TerminalPrompter::TerminalPrompter(int in_fd, int out_fd, std::unique_ptr<Prompter> fallback)
    : in_fd_(in_fd), out_fd_(out_fd), fallback_(std::move(fallback)) {}

bool TerminalPrompter::Terminal() const { return ::isatty(in_fd_) == 1; }

void TerminalPrompter::Write(const std::string& s) const {
  // What the command wrote through the standard streams goes first.
  std::cout.flush();
  std::cerr.flush();
  size_t done = 0;
  while (done < s.size()) {
    // write may take only part of the text, so the loop goes on from the bytes done; an error
    // other than EINTR drops the rest.
    const ssize_t n = ::write(out_fd_, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Collects printable bytes until Enter. With echo off nothing typed is shown, not even its length;
// the terminal's own echo is off in both cases, so shown characters come from here.
std::optional<std::string> TerminalPrompter::RawLine(const std::string& prompt, bool echo) {
  RawMode raw(in_fd_);
  if (!raw.ok()) return std::nullopt;
  Write(prompt);
  std::string line;
  while (true) {
    const Key k = ReadKey(in_fd_);
    // Ctrl-D cancels only on an empty line; after some text it is ignored below as a control
    // character.
    if (k.eof || (!k.arrow && (k.c == kCtrlC || (k.c == kCtrlD && line.empty())))) {
      Write("\r\n");
      return std::nullopt;
    }
    if (k.arrow) continue;
    if (k.c == '\r' || k.c == '\n') {
      Write("\r\n");
      return line;
    }
    if (k.c == kBackspace || k.c == kCtrlH) {
      if (!line.empty()) {
        line.pop_back();
        // Steps back, overwrites the character with a blank and steps back again.
        if (echo) Write("\b \b");
      }
      continue;
    }
    if (static_cast<unsigned char>(k.c) < 0x20) continue;
    line += k.c;
    if (echo) Write(std::string(1, k.c));
  }
}

std::optional<std::string> TerminalPrompter::ReadLine(const std::string& question) {
  if (!Terminal()) return fallback_->ReadLine(question);
  return RawLine(question, true);
}

std::optional<std::string> TerminalPrompter::ReadSecret(const std::string& question) {
  // Never read a secret from a stream that could echo it or come from elsewhere.
  if (!Terminal()) return std::nullopt;
  return RawLine(question, false);
}

std::optional<std::string> TerminalPrompter::Input(const std::string& message) {
  if (!Terminal()) return fallback_->Input(message);
  return RawLine("? " + message + " ", true);
}

std::optional<bool> TerminalPrompter::Confirm(const std::string& question) {
  if (!Terminal()) return fallback_->Confirm(question);
  while (true) {
    // Every try enters raw mode anew, and it has ended again by the time the reply is judged.
    auto line = RawLine("? " + question + " (y/N) ", true);
    if (!line) return std::nullopt;
    std::string a = *line;
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (a.empty() || a == "n" || a == "no") return false;
    if (a == "y" || a == "yes") return true;
    Write("X Sorry, your reply was invalid: \"" + *line + "\" is not a valid answer, please try again.\r\n");
  }
}

std::optional<size_t> TerminalPrompter::Select(const std::string& label, const std::vector<std::string>& options) {
  if (!Terminal()) return fallback_->Select(label, options);
  auto picked = List(label, options, false);
  if (!picked || picked->empty()) return std::nullopt;
  return picked->front();
}

std::optional<std::vector<size_t>> TerminalPrompter::MultiSelect(const std::string& label,
                                                                 const std::vector<std::string>& options) {
  if (!Terminal()) return fallback_->MultiSelect(label, options);
  return List(label, options, true);
}

// Runs the interactive list: draw, read one key, update filter, cursor or marks, and draw again.
// Returned indexes refer to `options`, not to the filtered view. With `multi`, Enter without a
// mark gives an empty list, which differs from a cancel.
std::optional<std::vector<size_t>> TerminalPrompter::List(const std::string& label,
                                                          const std::vector<std::string>& options, bool multi) {
  if (options.empty()) return std::nullopt;
  RawMode raw(in_fd_);
  if (!raw.ok()) return std::nullopt;
  const size_t page = multi ? kMultiSelectPageSize : kSelectPageSize;
  const std::string help = multi ? "[Use arrows to move, space to select, <right> to all, <left> to none, type to filter]"
                                 : "[Use arrows to move, type to filter]";
  std::string filter;
  // Indexed by the option's own position, so marks outlive a change of the filter.
  std::vector<bool> chosen(options.size(), false);
  size_t cursor = 0;  // position within the visible (filtered) options
  size_t drawn = 0;   // lines drawn by the previous frame
  auto visible = [&] {
    std::vector<size_t> v;
    for (size_t i = 0; i < options.size(); ++i) {
      if (filter.empty() || Contains(options[i], filter)) v.push_back(i);
    }
    return v;
  };
  auto clear = [&] {
    std::string s;
    // The terminal cursor rests below the last frame. A heading with three options counts 4 lines,
    // so four steps up reach the heading before everything below is erased.
    for (size_t i = 0; i < drawn; ++i) s += "\x1b[1A";
    Write(s + "\r\x1b[J");
    drawn = 0;
  };
  auto draw = [&](const std::vector<size_t>& v) {
    clear();
    // Line wrap is off while drawing, so a long option takes one row and `drawn` matches the rows
    // on screen.
    std::string s = "\x1b[?7l? " + label + " " + (filter.empty() ? help : filter) + "\r\n";
    // Scrolls just far enough to keep the cursor on the last row: with a page of 5 and the cursor
    // at 7, the options 3 to 7 are shown.
    const size_t first = cursor >= page ? cursor - page + 1 : 0;
    for (size_t k = first; k < v.size() && k < first + page; ++k) {
      s += k == cursor ? "> " : "  ";
      if (multi) s += chosen[v[k]] ? "[x]  " : "[ ]  ";
      s += options[v[k]] + "\r\n";
      ++drawn;
    }
    Write(s + "\x1b[?7h");
    ++drawn;
  };
  std::vector<size_t> v = visible();
  draw(v);
  while (true) {
    const Key k = ReadKey(in_fd_);
    if (k.eof || (!k.arrow && k.c == kCtrlC)) {
      clear();
      return std::nullopt;
    }
    if (k.arrow) {
      // Moving past either end wraps around: with 3 visible options, up from 0 goes to 2 and down
      // from 2 goes to 0.
      if (k.c == 'A' && !v.empty()) cursor = cursor == 0 ? v.size() - 1 : cursor - 1;
      if (k.c == 'B' && !v.empty()) cursor = cursor + 1 >= v.size() ? 0 : cursor + 1;
      if (multi && (k.c == 'C' || k.c == 'D')) {
        // Right marks and left unmarks only the options that pass the filter; hidden ones keep
        // their marks.
        for (size_t i : v) chosen[i] = k.c == 'C';
      }
    } else if (k.c == '\r' || k.c == '\n') {
      // With no match there is nothing under the cursor to return, so Enter is ignored until the
      // filter changes.
      if (!multi && v.empty()) continue;
      std::vector<size_t> result;
      std::string answer;
      if (multi) {
        // Goes over all options, not just the visible ones, so marked but filtered-out options are
        // returned too, in ascending order.
        for (size_t i = 0; i < options.size(); ++i) {
          if (!chosen[i]) continue;
          result.push_back(i);
          answer += (answer.empty() ? "" : ", ") + options[i];
        }
      } else {
        result.push_back(v[cursor]);
        answer = options[v[cursor]];
      }
      clear();
      // The list is replaced by one line that keeps the question and the answer on screen.
      Write("? " + label + " " + answer + "\r\n");
      return result;
    } else if (multi && k.c == ' ') {
      // A space toggles a mark only with `multi`; in a single selection it falls through to the
      // filter text.
      if (!v.empty()) chosen[v[cursor]] = !chosen[v[cursor]];
    } else if (k.c == kBackspace || k.c == kCtrlH) {
      if (!filter.empty()) filter.pop_back();
      cursor = 0;
    } else if (static_cast<unsigned char>(k.c) >= 0x20) {
      filter += k.c;
      cursor = 0;
    }
    v = visible();
    // The cursor is a position in `v`, so it must be brought back into range before the next draw
    // or Enter uses it.
    if (cursor >= v.size()) cursor = v.empty() ? 0 : v.size() - 1;
    draw(v);
  }
}

}  // namespace vorla::ctl
