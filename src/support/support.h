// Support services shared by every part of hdrmend: the diagnostic
// routines, the memory routines, the file type, and the bounds that every
// number read from a hostile file is checked against.
//
// Results, everywhere in the tool: a routine that can fail reports the
// failure itself, where it happens, and says so in its return type: `bool`
// (false: failed), or `std::optional<T>` when it yields a value (empty:
// failed). An enum only where callers act on more than two outcomes
// (header_read, nested_lookup, and within their files member_result and
// opening). Beside those, and only these:
//   - a routine that takes a `reporter` prints its messages through it:
//     the caller may drop them, for a second reading whose failures were
//     reported once already (the result still says failed);
//   - a routine that fails without a message, for its caller to report,
//     returns `unreported` (below): false after a failure, with errno (or
//     the object's error_number()) saying why. Where such a routine yields
//     a value, its optional is empty and its comment calls it silent
//     (number_from_text, read_elf_header);
//   - a file that could not be opened is an object whose is_open() is
//     false, with errno saying why;
//   - a read of a file yields what arrived and whether a read failed
//     (file::read_result): a short read at the end of a file is no failure;
//   - file_region::bytes_from yields an empty span at the region's end
//     and, silently, after a failed read (error_number() tells them apart);
//   - a block or path owned through c_string (alloc_or_report,
//     thin_member_path), and within names.cpp a kept long-name entry
//     (keep_entry), is null after its reported failure; a response
//     file that cannot be read is a null text, silently, as it is no error
//     (the argument then stays as it is);
//   - a name that cannot be read or formed is reported once and stands in
//     for itself in a shorter form: a member_text's name is empty, a
//     shown_name gives the text that still says where the object lies;
//   - an offset computed from numbers in a file saturates just above
//     largest_file_offset (advance_offset) instead of failing; the bounds
//     check that follows (fits, can_reach) fails it;
//   - what cannot go on at all ends the process with the run's failure
//     status after its message: an option error, a response file that is a
//     directory or one too many (parse_options, expand_response_files), a
//     failure to write the usage or version text, and memory running out
//     (the *_or_die routines, operator new);
//   - a width outside 1 to 8 given to the byte-order accessors is a fault
//     of the tool's own tables, never of the input, and aborts.
//
// What a run carries lives in its run_context (below), passed where it is
// needed. What stays global, and why:
//   - the process's run (run_context::become_process_run, diagnostics.cpp),
//     one pointer to main's run: error() and warning() are called from
//     every room with no run in reach, and copy each message for --json
//     through the run's message copies (the copier, the subject that
//     message_about sets, whether one was copied); the replaced operator
//     new and the allocation routines end the process when memory runs
//     out, from any depth, and must end it with the run's failure status.
//     Without such a run (a test's, a fuzz target's) messages go to stderr
//     only, and running out of memory ends the process with status 1;
//   - the replaced global operator new and delete themselves, which the
//     language makes global;
//   - what belongs to the process, not to a run: the C library's
//     standard streams, locale and text domain, getopt_long's optind,
//     optarg and opterr, the disposition of SIGXFSZ, standard output's
//     64 KB buffer (process.cpp);
//   - constant tables, made as the program is built or loaded and never
//     written after: system_file_calls, and the rows of every room.
#pragma once

#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hdrmend {

// Every translated format is written as _("...") at the call site, so that
// xgettext --keyword=_ finds all of them.
#define _(s) dcgettext(nullptr, s, LC_MESSAGES)

// The tool's own name; messages never use the name the process was started under.
inline constexpr const char program_name[] = "hdrmend";

// The message catalogue's text domain.
inline constexpr const char text_domain[] = "quillkit";

// Prints "hdrmend: Error: " and the already translated format on stderr,
// after flushing stdout. Adds no newline. Whether the object it names
// fails is the caller's to say, in its result.
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "hdrmend: Warning: " and the already translated format on stderr,
// after flushing stdout: the one way to say that the run goes on as asked,
// with the status it has, yet the user should know (an edit that may make
// a program fail where it ran). Adds no newline.
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A copy of every message, for a run that prints its lines as JSON
// (--json): after the process's run (run_context::become_process_run)
// was given a copier (run_context::copy_messages), each message that
// error() or warning() (or a reporter that prints) writes on stderr is
// also handed to the copier, formatted, without the prefix and the final
// newline, with its kind and the subject it is about (the innermost
// message_about alive, or null). What a subject is, and how its line
// names it, is the copier's business.
enum class message_kind { error, warning };
using message_copier = void (*)(const void* subject, message_kind kind, std::string_view text);
// While it lives, the messages printed are about `subject`; the one it
// replaced comes back after it. A few loads and stores: it stands on every
// member's path. Without a process's run it does nothing.
class run_context;
class message_about {
 public:
  explicit message_about(const void* subject);
  ~message_about();
  message_about(const message_about&) = delete;
  message_about& operator=(const message_about&) = delete;

 private:
  run_context* run_;
  const void* outer_;
};

// A message that is looked up in the catalogue only when it is printed: a
// captureless lambda that returns _("..."). A routine on every member's
// path takes its messages so; the lookup costs more than the work. The
// rows of the tool's tables carry their messages so too.
using lazy_message = char* (*)();
// error() and warning() with a message of a table row, whose arguments
// the caller passes as the row's comment says.
void error(lazy_message format, ...);
void warning(lazy_message format, ...);

// The result of a routine that fails without a message: false after a
// failure, with errno (or the object's error_number()) saying why; the
// caller reports it.
using unreported = bool;

// Where the messages of a routine that may run quietly go: printed with
// error(), or dropped, for a second reading whose failures have been
// reported once already (the line a preview prints after its edit).
// Whoever runs that reading decides, and passes it along.
class reporter {
 public:
  static const reporter printing;
  static const reporter dropping;
  void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // The same with a message of a table row, looked up only when printed.
  void error(lazy_message format, ...) const;

 private:
  explicit constexpr reporter(bool quiet) : quiet_(quiet) {}
  bool quiet_;
};

// The form in which the tool prints a name (an operand, a member's display
// name, a thin member's path), in messages and in --show lines alike, and
// any text from the command line or a response file that a message quotes
// (an option's value, the program's name), so that none can end a line or
// speak to the terminal:
//   \a \b \t \n \v \f \r   as those two-character escapes
//   backslash              as two backslashes
//   other bytes below 0x20, and 0x7f   as \ooo, three octal digits
//   the C1 controls, U+0080 to U+009F in UTF-8 (0xc2 0x80 to 0xc2 0x9f),
//   and the bytes 0x80 to 0x9f that are no part of a valid UTF-8
//   sequence                           as \ooo, each byte
//   every other byte, UTF-8 included   as itself
// Files are opened by their raw names; only what is printed is escaped.
std::size_t printable_size(std::string_view name);
// Writes the printable_size(name) bytes of the printable form at `out`
// (no NUL) and returns the end of them.
char* write_printable(std::string_view name, char* out);
std::string printable(std::string_view name);
// Whether the printable form of `name` is `name` itself; many bytes at a
// time, for names of megabytes (printable.cpp gives what it saves), and
// byte by byte only in the blocks that hold a control byte or one of the
// C1 range.
bool prints_as_itself(std::string_view name);
// The length of the valid UTF-8 sequence of two to four bytes at the start
// of `text`, or 0 when it starts with none (an ASCII byte included):
// overlong forms, surrogates and values above U+10FFFF are no valid
// sequence, as RFC 3629 has it. The printable form and JSON strings judge
// bytes from 0x80 up by it.
std::size_t utf8_sequence_length(std::string_view text);

// A name as messages and lines print it (the printable form), handed to
// the routines that may print it. Its text is either there from the start
// or formed by its source the first time something asks for it: an
// archive member whose long name is megabytes costs nothing for that name
// in an edit that prints nothing about the member. Messages pass
// c_str(); the text stays valid as long as the source's name does.
class shown_name {
 public:
  shown_name(const char* text) : text_(text) {}
  // A name that `source` forms: its `const char* text()` forms the text on
  // the first call and gives the same text after it; where forming fails
  // (reported), it gives a shorter name that still says where the object
  // lies. (A plain function, not a virtual one: the sanitizers' check of
  // a virtual call writes to a descriptor of its own, which a run out of
  // descriptors lacks and a trace of the run's writes counts.)
  template <class source_type>
  static shown_name formed_by(source_type& source) {
    shown_name name(nullptr);
    name.source_ = &source;
    name.form_ = [](void* formed) { return static_cast<source_type*>(formed)->text(); };
    return name;
  }
  // Not trivially copyable, so that a name passed to a message's "..."
  // in place of its c_str() fails to compile (-Wconditionally-supported).
  shown_name(const shown_name& other) : text_(other.text_), source_(other.source_), form_(other.form_) {}
  shown_name& operator=(const shown_name&) = default;

  const char* c_str() const { return form_ != nullptr ? form_(source_) : text_; }

 private:
  const char* text_ = nullptr;
  void* source_ = nullptr;
  const char* (*form_)(void*) = nullptr;
};

// Reports that `size` bytes could not be had and ends the process with the
// failure status of the process's run (run_context::become_process_run;
// 1 before there is one). It is called from operator new, which has no
// run in reach: hence the one pointer to a run kept in a global.
[[noreturn]] void report_out_of_memory(std::size_t size);

// Allocation routines for the C-style parts. None returns null: when memory
// runs out they end the process with the out-of-memory report and the
// failure status.
void* alloc_or_die(std::size_t size);
void* realloc_or_die(void* block, std::size_t size);
char* strdup_or_die(const char* text);

// A block from malloc, released with free: the one owner of such blocks.
struct free_deleter {
  void operator()(void* block) const noexcept { std::free(block); }
};
using c_string = std::unique_ptr<char[], free_deleter>;

// The one allocation whose failure the tool survives: a block of `size`
// bytes, or none after reporting `message` (a name or table the input
// sized, whose member or archive then fails alone).
c_string alloc_or_report(std::size_t size, lazy_message message);

// The largest offset a file can have; offsets computed from numbers in a
// file saturate just above it instead of wrapping around.
inline constexpr std::uint64_t largest_file_offset = std::numeric_limits<off_t>::max();

// The bounds of bytes that came from a file: `size` bytes from offset 0.
// Every offset and length taken from a file goes through fits() before it
// is used; the test is written so that it cannot overflow.
struct bounds {
  std::uint64_t size = 0;

  constexpr bool fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size && length <= size - offset;
  }
};

// The system calls behind every `file`. The tool itself always runs on
// system_file_calls. A test or fuzz target may give a run (run_context)
// a table of its own, to watch or fail the calls; its entries reach the
// system through system_file_calls. Each entry behaves as the call it is
// named after (open(2) and openat(2) with no mode, since no file is
// ever created).
struct file_calls {
  int (*open)(const char* path, int flags);
  int (*openat)(int directory, const char* name, int flags);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* into, std::size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* bytes, std::size_t size, off_t offset);
  int (*fstat)(int fd, struct stat* st);
  off_t (*lseek)(int fd, off_t offset, int whence);
};
extern const file_calls system_file_calls;

// What one run of the tool carries from file to file: the records of the
// files it has open and the writes its previews left pending (file, below),
// the system calls its files go through, the status a failure ends it with,
// and what the process arrived with. main makes one and passes it where it
// is needed; a test or a fuzz target makes its own, one per input, so that
// nothing of one input reaches the next. Every file opened in a run knows
// the run; the run must outlive them.
class run_context {
 public:
  // The run keeps `calls` where it is: the table must outlive the run.
  explicit run_context(const file_calls& calls = system_file_calls);
  run_context(const file_calls&& calls) = delete;
  ~run_context();
  run_context(const run_context&) = delete;
  run_context& operator=(const run_context&) = delete;

  const file_calls& calls() const { return *calls_; }

  // The status exit_with_failure() ends the process with: 1, or 2 in a run
  // that gives --check, whose status 1 says that an object does not hold.
  // Set before the response files are expanded and again as the options
  // are parsed.
  void set_failure_status(int status) { failure_status_ = status; }
  int failure_status() const { return failure_status_; }
  [[noreturn]] void exit_with_failure() const;
  // Makes this run the process's run until it goes: the one whose
  // failure status running out of memory ends the process with (see
  // report_out_of_memory), and whose message copies error() and warning()
  // make. main's run; a test or a fuzz target leaves its runs without.
  void become_process_run();
  // With --json: each message of the process's run is also handed to
  // `copier` (message_copier, above).
  void copy_messages(message_copier copier) { copier_ = copier; }
  // Whether any message was copied: its line went to standard output.
  bool messages_copied() const { return messages_copied_; }

  // Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so
  // that no file the tool opens can take their place, and remembers which;
  // ignores SIGXFSZ, so that a file-size limit fails a write instead of
  // killing the process. Called first thing in main.
  void prepare_process();
  // Gives standard output a buffer of 64 KB where it is no terminal: for
  // a run that prints lines, before it prints any.
  void buffer_standard_output();
  // After writing to standard output: flushes it, and reports "Failed to
  // write to standard output" and returns false when the stream failed or
  // descriptor 1 had arrived closed, so that what was written went to
  // /dev/null.
  bool standard_output_written() const;

  // RLIMIT_FSIZE, which the kernel holds every write to, read as the run
  // starts: only the process itself could change it.
  std::uint64_t file_size_limit() const { return file_size_limit_; }

 private:
  friend class file;
  friend class message_about;
  friend struct message_printing;  // diagnostics.cpp
  friend void report_out_of_memory(std::size_t size);
  // The records of the files the run has open, and of those it previewed
  // (file.cpp).
  struct file_records;
  void stop_being_process_run();

  // The process's run, or null (become_process_run): see the top of this
  // file for why it is global.
  static run_context* process_run_;

  std::unique_ptr<file_records> records_;
  const file_calls* calls_;
  int failure_status_ = 1;
  bool stdout_arrived_closed_ = false;
  std::uint64_t file_size_limit_;
  // The copies of its messages, where it is the process's run: where they
  // go, what they are about (message_about), whether one was made.
  message_copier copier_ = nullptr;
  const void* subject_ = nullptr;
  bool messages_copied_ = false;
};

// An open file, read and written at explicit offsets: every "read N bytes
// at X" is one read, every "write N bytes at X" one write, and nothing
// depends on a position kept between them. The descriptor is closed when
// the object goes; where the result of closing matters, call close().
//
// A file the run has open more than once (a thin archive can name itself
// as a nested archive) is one file: the objects open on the same device
// and inode, through any name or descriptor, share one record of it, and a
// write through any of them is seen by reads through all of them. The
// record is found by the file's status, which status() takes at no cost
// beyond its own call; an object whose status was never asked for takes it
// before its first read or write.
//
// A file opened for preview is opened for reading only, and a write to it
// lands in the run's pending writes instead: every later read of the same
// file sees the bytes as the write would have left them.
class file {
 public:
  enum class access { read_only, update, preview };

  // The bytes written to one previewed file, as ranges: their memory
  // grows with the writes, a few bytes beside each range's own, not with a
  // node per byte. Ranges that overlap or touch merge. They are kept by
  // slice of the file (slice_size bytes at a multiple of it), so that a
  // write or a read costs what the slices it meets hold, never what all of
  // the file's pending writes hold.
  class pending_writes {
   public:
    static constexpr std::size_t slice_size = 1024;

    void write(std::uint64_t offset, std::span<const unsigned char> bytes);
    // Lays the pending bytes between `offset` and offset + into.size() over
    // `into`, which holds the file's bytes there.
    void apply(std::uint64_t offset, std::span<unsigned char> into) const;
    bool empty() const { return slices_.empty(); }

   private:
    void write_in_slice(std::string& slice, std::size_t start, std::span<const unsigned char> bytes);
    // The ranges of each slice that has any, by the slice's number.
    std::map<std::uint64_t, std::string> slices_;
  };

  // Bytes of the file that a reader keeps: `size` bytes at `offset` of the
  // file (none when size is 0), such as a block read ahead or a region's
  // window. While it is held, a write that overlaps it, through any object
  // open on the same file, empties it (size becomes 0), so that its holder
  // reads the bytes again.
  struct held_block {
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };

  // The run's record of one file (file.cpp).
  struct record;

  file() = default;
  // Opens `path` in `run` for reading or for update. Opening never blocks
  // (a FIFO) and never acquires a controlling terminal; is_open() is
  // false, with errno set, when the open failed. With `follow_link` false
  // a path whose last part is a symbolic link is not opened (ELOOP).
  file(run_context& run, const char* path, access how, bool follow_link = true);
  // Opens `name` relative to the open directory `directory` (openat) in
  // `run`, as the constructor above opens a path otherwise: with
  // `follow_link` false (a name found in the directory) a symbolic link
  // there is not opened (ELOOP); with it true (a path of several parts
  // that is to lead where it says, a thin archive's member) links in it
  // are followed, the last part's too.
  file(run_context& run, int directory, const char* name, access how, bool follow_link = false);
  file(file&& other) noexcept;
  file& operator=(file&& other) noexcept;
  ~file();

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // The run the file was opened in; only of a file that was opened.
  run_context& run() const { return *run_; }
  // The file's status (fstat); false with errno set when it cannot be had.
  // The first one taken joins the file's record (see above); the mode each
  // one gives is what later writes go by.
  unreported status(struct stat& st);

  struct read_result {
    std::size_t got = 0;  // bytes that arrived, those before a failure included
    bool failed = false;  // a read failed; never set at the end of the file
  };
  // Reads up to into.size() bytes at `offset`.
  read_result read_at(std::uint64_t offset, std::span<unsigned char> into);
  // Writes all of `bytes` at `offset`, or returns false with errno saying
  // why (a write that makes no progress is EIO). A write either lands whole
  // or changes none of the bytes: one that crosses a page boundary has its
  // blocks reserved first, and when it fails part of the way the bytes that
  // landed get `previous` back, what the range held before (as many bytes
  // as `bytes`; without them, nothing can be put back).
  //
  // The kernel clears the set-user-ID and set-group-ID bits of a file its
  // owner writes without privilege. Where the mode this object last saw has
  // either bit, a write takes the file's mode just before it and just after
  // it, and puts back the bits it cleared, and only those, at once; a
  // failure to do so is kept for set_id_bits_kept to report. A bit the file
  // did not have when its mode was last seen is not watched: it is not the
  // write's to put back. A preview's write never reaches the file and
  // never changes its mode.
  unreported write_at(std::uint64_t offset, std::span<const unsigned char> bytes,
                      std::span<const unsigned char> previous = {});
  // Whether the file can be positioned at `offset` at all: any offset up to
  // its size, and beyond that up to the largest file its file system holds.
  // Silent: its caller reports an offset it cannot reach.
  unreported can_reach(std::uint64_t offset);
  // Whether any byte was written through this object.
  bool written() const { return written_; }
  // Closes the file now; false with errno set when the close failed.
  unreported close();

  // Registers `block` with the file's record, until let_go or until this
  // object closes or is moved from, whichever comes first. The block must
  // stay where it is while it is held.
  void hold(held_block& block);
  void let_go(held_block& block);

 private:
  friend bool set_id_bits_kept(const char* name, file& edited);

  record& shared();
  void join(const struct stat* st);
  void leave();
  void seen(const struct stat& st);
  mode_t set_id_bits_before_write();
  void put_back_set_id_bits(mode_t before);
  void note_set_id_failure(int error_number);
  unreported write_through(std::uint64_t offset, std::span<const unsigned char> bytes,
                           std::span<const unsigned char> previous, bool& landed);
  unreported reserve_across_pages(std::uint64_t offset, std::size_t size);
  void put_back(std::uint64_t offset, std::span<const unsigned char> previous);
  read_result read_file_at(std::uint64_t offset, std::span<unsigned char> into);

  int fd_ = -1;
  bool preview_ = false;
  run_context* run_ = nullptr;
  // The run's calls, kept here so that a read costs no more lookups than
  // one through a global table.
  const file_calls* calls_ = &system_file_calls;
  // The run's record of the file, once joined.
  record* shared_ = nullptr;
  bool written_ = false;
  std::uint64_t reachable_ = 0;
  bool size_known_ = false;
  // The mode of the file when its status was last taken through this
  // object, and the errno of the first failure to keep the set-id bits of
  // a file written through it (0: none).
  mode_t mode_ = 0;
  bool mode_known_ = false;
  int set_id_error_ = 0;
  // One block read ahead: a member header and the ELF header behind it, or
  // an operand's magic and its ELF header. It saves one pread per archive
  // member and per plain object.
  unsigned char ahead_[60 + 64];
  held_block ahead_block_;
};

// Whether the writes through `edited` put back the set-user-ID and
// set-group-ID bits they cleared (see file::write_at). Makes no call: true
// when they did or had none to put back, false after reporting, under
// `name`, that the file's mode could not be restored.
bool set_id_bits_kept(const char* name, file& edited);

// A region of an open file (a PT_NOTE segment, a section), read a few
// bytes at a time through a window of up to one page that starts at the
// first byte asked for; a request outside it refills it there. No buffer
// is ever sized by a number from the file, and no byte outside the region
// is read. The window saves the feature pass one pread per note part: a
// segment of up to a page costs one call. A table read entry by entry from
// start to end may ask for a larger window (table_window_size): a table of
// tens of thousands of entries then costs a few dozen calls.
class file_region {
 public:
  static constexpr std::size_t window_size = 4096;
  static constexpr std::size_t table_window_size = 64 * 1024;

  // The `size` bytes of `source` at `start`, which the caller found inside
  // the file's size, read through a window of up to `window` bytes.
  file_region(file& source, std::uint64_t start, std::uint64_t size, std::size_t window = window_size);
  ~file_region();
  // The window is held by the file (file::hold) where it lies.
  file_region(const file_region&) = delete;
  file_region& operator=(const file_region&) = delete;

  std::uint64_t size() const { return bounds_.size; }
  bool fits(std::uint64_t offset, std::uint64_t length) const { return bounds_.fits(offset, length); }
  // The file offset of a region offset.
  std::uint64_t file_offset(std::uint64_t offset) const { return start_ + offset; }

  // Copies the bytes at `offset` into `into` (never more than the window);
  // only valid after fits(offset, into.size()) held. False when they did
  // not arrive, silently: error_number() is then the errno of the read
  // that failed, or 0 when the file ends before them (it shrank after its
  // size was taken).
  unreported read(std::uint64_t offset, std::span<unsigned char> into);
  int error_number() const { return error_number_; }
  // The bytes of the region from `offset` on that the window holds (at
  // least one), refilling the window at `offset` when it holds none of
  // them: for reading up to a terminator without knowing the length.
  // Empty when offset is not below size(), or, silently, when the bytes did
  // not arrive (error_number() as for read()).
  std::span<const unsigned char> bytes_from(std::uint64_t offset);

 private:
  bool in_window(std::uint64_t offset, std::size_t length) const {
    return offset >= window_offset_ && offset - window_offset_ <= window_.size &&
           length <= window_.size - (offset - window_offset_);
  }
  unreported fill(std::uint64_t offset, std::size_t needed);

  file& source_;
  std::uint64_t start_;
  struct bounds bounds_;
  // Exactly as large as it can be used, so that a sanitizer sees any
  // access past its end.
  std::vector<unsigned char> window_bytes_;
  // Where the window starts in the region, and the bytes it holds, by file
  // offset; a write to them, through any object open on the file, empties
  // it.
  std::uint64_t window_offset_ = 0;
  file::held_block window_;
  int error_number_ = 0;
};

}  // namespace hdrmend
