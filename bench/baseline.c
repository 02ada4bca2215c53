/*
 * The yardstick for hdrmend's benchmarks: the same header edits done with
 * the fewest system calls a program can get away with.
 *
 *   baseline [-o OSABI] [-f FEATURES] [-F FEATURES] operand...
 *   baseline -s directory...
 *
 * -o sets EI_OSABI (a number), -f ORs a mask into the x86 feature-1 AND
 * property of executables and shared objects, -F clears the bits of a mask
 * there (the benchmark puts its workloads back with it). An operand "@file"
 * is replaced by the whitespace-separated names the file holds (one level).
 *
 * Like hdrmend, it writes only the bytes that differ from what the file
 * holds (one pwrite from the first to the last of them), and nothing when
 * every value is already as requested.
 *
 * Per plain object: open, one pread of the header, one pwrite of what
 * changed, close (plus, for the feature edit, one pread of the program
 * headers, one of each PT_NOTE segment and a 4-byte pwrite when the value
 * changes). Per member of an ordinary archive: one pread of the 60-byte
 * member header together with the ELF header behind it, and one pwrite;
 * member data is never read. A thin archive's members are opened and edited
 * like plain objects; a member inside a nested archive ("/N:OFFSET") is
 * edited at its offset in that archive, which stays open while consecutive
 * members name it, without reading the nested archive's name table. There
 * are no messages beyond a failure's one line: this program only has to be
 * as fast as the disk, not helpful.
 *
 * -s is `hdrmend --show --recursive` over directories of little-endian
 * ELFCLASS64 objects, with the same system calls: each directory opened
 * (the operand's last link followed, no other), read whole, closed and its
 * names sorted by their bytes, subdirectories walked where their names
 * come; each regular file opened without following a link, fstat, one
 * pread of 124 bytes (the magic and the ELF header), and for an object one
 * fstat of its size, one pread of the section-header table and one of each
 * SHT_NOTE section; its line, as hdrmend prints it, through stdio. Other
 * files are passed over; symbolic links are not followed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { ar_header = 60, ehdr_max = 64 };

static int new_osabi = -1;
static uint32_t features_on, features_off;
static int status;

static void fail(const char *what, const char *name) {
  fprintf(stderr, "baseline: %s: %s\n", name, what);
  status = 1;
}

static uint64_t le(const unsigned char *p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

static uint64_t align_up(uint64_t x, uint64_t a) { return a > 1 ? (x + a - 1) & ~(a - 1) : x; }

/* ELF header in `h` (at least 52 or 64 valid bytes, `have` of them). */
static int header_size(const unsigned char *h, size_t have) {
  if (have < 16 || memcmp(h, "\177ELF", 4) != 0) return 0;
  int size = h[4] == 2 ? 64 : h[4] == 1 ? 52 : 0;
  return (size_t)size <= have ? size : 0;
}

/* Walks the PT_NOTE segments of a little-endian ELFCLASS64 x86-64 file and
 * ORs features_on into its x86 feature-1 AND property. */
static void edit_features(int fd, const unsigned char *h, const char *name) {
  uint16_t type = (uint16_t)le(h + 16, 2), machine = (uint16_t)le(h + 18, 2);
  if ((features_on | features_off) == 0 || h[4] != 2 || h[5] != 1 || machine != 62 || (type != 2 && type != 3)) return;
  uint64_t phoff = le(h + 32, 8), phnum = le(h + 56, 2);
  unsigned char *ph = malloc(phnum * 56 + 1);
  if (ph == NULL || pread(fd, ph, phnum * 56, (off_t)phoff) != (ssize_t)(phnum * 56)) {
    free(ph);
    fail("cannot read program headers", name);
    return;
  }
  for (uint64_t i = 0; i < phnum; ++i) {
    const unsigned char *p = ph + i * 56;
    if (le(p, 4) != 4) continue;
    uint64_t off = le(p + 8, 8), size = le(p + 32, 8), a = le(p + 48, 8);
    unsigned char *seg = malloc(size + 1);
    if (seg == NULL || pread(fd, seg, size, (off_t)off) != (ssize_t)size) {
      free(seg);
      fail("cannot read note segment", name);
      break;
    }
    int done = 0;
    for (uint64_t n = 0; !done && n + 12 <= size;) {
      uint64_t namesz = le(seg + n, 4), descsz = le(seg + n + 4, 4), ntype = le(seg + n + 8, 4);
      uint64_t desc = n + align_up(12 + namesz, a);
      if (desc + descsz > size) break;
      if (namesz == 4 && memcmp(seg + n + 12, "GNU", 4) == 0 && ntype == 5) {
        for (uint64_t q = desc; q + 8 <= desc + descsz;) {
          uint64_t prtype = le(seg + q, 4), datasz = le(seg + q + 4, 4);
          if (prtype == 0xc0000002 && datasz == 4) {
            uint32_t v = (uint32_t)le(seg + q + 8, 4), nv = (v | features_on) & ~features_off;
            if (nv != v && pwrite(fd, &nv, 4, (off_t)(off + q + 8)) != 4) fail("cannot write property", name);
            done = 1;
            break;
          }
          q += 8 + align_up(datasz, a);
        }
      }
      n = align_up(desc + descsz, a);
    }
    free(seg);
    if (done) break;
  }
  free(ph);
}

/* Patches the header in `h` (found at `where`) and writes the bytes that
 * changed, first to last, if any did. */
static int write_header(int fd, unsigned char *h, int size, off_t where, const char *name) {
  unsigned char old[ehdr_max];
  memcpy(old, h, (size_t)size);
  if (new_osabi >= 0) h[7] = (unsigned char)new_osabi;
  int first = 0, last = size - 1;
  while (first < size && h[first] == old[first]) ++first;
  if (first == size) return 1;
  while (h[last] == old[last]) --last;
  ssize_t length = last - first + 1;
  if (pwrite(fd, h + first, (size_t)length, where + first) != length) {
    fail("cannot write ELF header", name);
    return 0;
  }
  return 1;
}

static void edit_plain(int fd, unsigned char *h, size_t have, const char *name) {
  int size = header_size(h, have);
  if (size == 0) {
    fail("not an ELF object", name);
    return;
  }
  unsigned char old[ehdr_max];
  memcpy(old, h, (size_t)size);
  if (write_header(fd, h, size, 0, name)) edit_features(fd, old, name);
}

static uint64_t decimal(const unsigned char *p, int width) {
  uint64_t v = 0;
  int i = 0;
  while (i < width && p[i] == ' ') ++i;
  for (; i < width && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (uint64_t)(p[i] - '0');
  return v;
}

static void edit_file(const char *name);

/* The nested archive that consecutive thin members name stays open. */
static char nested_path[4096];
static int nested_fd = -1;

/* Edits the member whose header is at `at` in the ordinary archive `path`. */
static void edit_nested_member(const char *path, uint64_t at) {
  if (nested_fd < 0 || strcmp(path, nested_path) != 0) {
    if (nested_fd >= 0) close(nested_fd);
    nested_fd = open(path, O_RDWR);
    if (nested_fd < 0) {
      nested_path[0] = '\0';
      fail("cannot open nested archive", path);
      return;
    }
    strcpy(nested_path, path);
  }
  unsigned char buf[ar_header + ehdr_max];
  ssize_t got = pread(nested_fd, buf, sizeof buf, (off_t)at);
  if (got < ar_header || buf[58] != 0x60 || buf[59] != '\n') {
    fail("bad nested member header", path);
    return;
  }
  uint64_t size = decimal(buf + 48, 10);
  size_t have = (size_t)got - ar_header < size ? (size_t)got - ar_header : size;
  int hsize = header_size(buf + ar_header, have);
  if (hsize == 0)
    fail("nested member is not an ELF object", path);
  else
    write_header(nested_fd, buf + ar_header, hsize, (off_t)at + ar_header, path);
}

/* Joins a thin member's name onto the archive's directory; a nested
 * member (nested != 0) is edited at that offset inside the archive named. */
static void edit_thin_member(const char *archive, const char *member, size_t len, uint64_t nested) {
  const char *slash = strrchr(archive, '/');
  size_t dir = member[0] == '/' || slash == NULL ? 0 : (size_t)(slash - archive) + 1;
  char path[4096];
  if (dir + len >= sizeof path) {
    fail("member path too long", archive);
    return;
  }
  memcpy(path, archive, dir);
  memcpy(path + dir, member, len);
  path[dir + len] = '\0';
  if (nested)
    edit_nested_member(path, nested);
  else
    edit_file(path);
}

static void edit_archive(int fd, const char *name, int thin) {
  unsigned char buf[ar_header + ehdr_max];
  char *names = NULL;
  uint64_t names_size = 0;
  for (off_t pos = 8;;) {
    ssize_t got = pread(fd, buf, sizeof buf, pos);
    if (got == 0) break;
    if (got < ar_header || buf[58] != 0x60 || buf[59] != '\n') {
      fail("bad archive header", name);
      break;
    }
    uint64_t size = decimal(buf + 48, 10);
    int special = buf[0] == '/' && (buf[1] == ' ' || buf[1] == '/' || memcmp(buf, "/SYM64/", 7) == 0);
    if (special && buf[1] == '/' && names == NULL) {
      names = malloc(size + 1);
      if (names == NULL || pread(fd, names, size, pos + ar_header) != (ssize_t)size) {
        fail("cannot read long names", name);
        break;
      }
      names_size = size;
    }
    if (!special && thin) {
      const char *member = (const char *)buf;
      size_t len = 0;
      uint64_t nested = 0;
      if (buf[0] == '/') {
        uint64_t at = decimal(buf + 1, 15);
        const unsigned char *colon = memchr(buf + 1, ':', 15);
        if (colon != NULL) nested = decimal(colon + 1, (int)(buf + 16 - colon - 1));
        if (names == NULL || at > names_size) {
          fail("bad long name", name);
          break;
        }
        member = names + at;
        while (at + len < names_size && member[len] != '\n' && member[len] != '\0') ++len;
        if (len > 0 && member[len - 1] == '/') --len;
      } else {
        while (len < 16 && member[len] != '/') ++len;
      }
      edit_thin_member(name, member, len, nested);
    } else if (!special) {
      size_t have = (size_t)got - ar_header < size ? (size_t)got - ar_header : size;
      int hsize = header_size(buf + ar_header, have);
      if (hsize == 0)
        fail("member is not an ELF object", name);
      else
        write_header(fd, buf + ar_header, hsize, pos + ar_header, name);
    }
    pos += ar_header;
    if (!thin || special) pos += (off_t)(size + (size & 1));
  }
  free(names);
}

static void edit_file(const char *name) {
  int fd = open(name, O_RDWR);
  if (fd < 0) {
    fail("cannot open", name);
    return;
  }
  unsigned char buf[ar_header + ehdr_max];
  ssize_t got = pread(fd, buf, ehdr_max, 0);
  if (got >= 8 && memcmp(buf, "!<arch>\n", 8) == 0)
    edit_archive(fd, name, 0);
  else if (got >= 8 && memcmp(buf, "!<thin>\n", 8) == 0)
    edit_archive(fd, name, 1);
  else
    edit_plain(fd, buf, got < 0 ? 0 : (size_t)got, name);
  close(fd);
}

/* Reads a response file whole and edits every name in it. */
static void edit_listed(const char *list) {
  int fd = open(list, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    fail("cannot open response file", list);
    if (fd >= 0) close(fd);
    return;
  }
  char *text = malloc((size_t)st.st_size + 1);
  ssize_t got = text ? read(fd, text, (size_t)st.st_size) : -1;
  close(fd);
  if (got < 0) {
    free(text);
    fail("cannot read response file", list);
    return;
  }
  text[got] = '\0';
  for (char *word = strtok(text, " \t\n\r\v\f"); word; word = strtok(NULL, " \t\n\r\v\f")) edit_file(word);
  free(text);
}

/* --- -s: the show of a tree ------------------------------------------ */

/* "ibt shstk 0x10", "baseline v2 v3", or "none": the names of the set bits,
 * then the others as one hexadecimal number. */
static void put_bits(uint32_t v, const char *const *names, int count) {
  if (v == 0) {
    fputs("none", stdout);
    return;
  }
  const char *sep = "";
  for (int i = 0; i < count; ++i)
    if (v & (1u << i)) {
      printf("%s%s", sep, names[i]);
      sep = " ";
    }
  uint32_t rest = v & ~((1u << count) - 1);
  if (rest) printf("%s0x%x", sep, rest);
}

/* The OR of each property of the notes at [n, n + size) of `notes`. */
static void or_properties(const unsigned char *notes, uint64_t size, uint64_t a, uint32_t *features,
                          uint32_t *isa, int *have_features, int *have_isa) {
  for (uint64_t n = 0; n + 12 <= size;) {
    uint64_t namesz = le(notes + n, 4), descsz = le(notes + n + 4, 4), ntype = le(notes + n + 8, 4);
    uint64_t desc = n + align_up(12 + namesz, a);
    if (desc + descsz > size) return;
    if (namesz == 4 && memcmp(notes + n + 12, "GNU", 4) == 0 && ntype == 5) {
      for (uint64_t q = desc; q + 8 <= desc + descsz;) {
        uint64_t prtype = le(notes + q, 4), datasz = le(notes + q + 4, 4);
        if (datasz == 4 && prtype == 0xc0000002) {
          *features |= (uint32_t)le(notes + q + 8, 4);
          *have_features = 1;
        } else if (datasz == 4 && prtype == 0xc0008002) {
          *isa |= (uint32_t)le(notes + q + 8, 4);
          *have_isa = 1;
        }
        q += 8 + align_up(datasz, 8);
      }
    }
    n = align_up(desc + descsz, a);
  }
}

static const char *machine_name(unsigned m) {
  switch (m) {
    case 0: return "none";
    case 3: return "i386";
    case 62: return "x86_64";
    default: return NULL;
  }
}

static const char *type_name(unsigned t) {
  static const char *const names[] = {"none", "rel", "exec", "dyn"};
  return t < 4 ? names[t] : NULL;
}

/* The line of one ELFCLASS64 LSB relocatable object whose header is `h`. */
static void show_object(int fd, const unsigned char *h, const char *name) {
  unsigned machine = (unsigned)le(h + 18, 2), type = (unsigned)le(h + 16, 2);
  static const char *const osabi[] = {"none", "HPUX", "NetBSD", "Linux"};
  printf("%s: ELF64 LSB, machine ", name);
  if (machine_name(machine)) fputs(machine_name(machine), stdout); else printf("%u", machine);
  fputs(", type ", stdout);
  if (type_name(type)) fputs(type_name(type), stdout); else printf("%u", type);
  if (h[7] < 4) printf(", osabi %s", osabi[h[7]]); else printf(", osabi %u", h[7]);
  printf(", abiversion %u", h[8]);
  uint32_t features = 0, isa = 0;
  int have_features = 0, have_isa = 0;
  struct stat st;
  uint64_t shoff = le(h + 40, 8), shnum = le(h + 60, 2);
  if (type == 1 && (machine == 62 || machine == 3) && fstat(fd, &st) == 0 && shoff != 0 && shnum != 0) {
    unsigned char *sh = malloc(shnum * 64);
    if (sh != NULL && pread(fd, sh, shnum * 64, (off_t)shoff) == (ssize_t)(shnum * 64)) {
      for (uint64_t i = 0; i < shnum; ++i) {
        const unsigned char *e = sh + i * 64;
        if (le(e + 4, 4) != 7) continue;
        uint64_t off = le(e + 24, 8), size = le(e + 32, 8), a = le(e + 48, 8);
        unsigned char notes[4096];
        if (size > sizeof notes || pread(fd, notes, size, (off_t)off) != (ssize_t)size) {
          fail("cannot read note section", name);
          break;
        }
        or_properties(notes, size, a, &features, &isa, &have_features, &have_isa);
      }
    } else {
      fail("cannot read section headers", name);
    }
    free(sh);
  }
  static const char *const feature_names[] = {"ibt", "shstk", "lam_u48", "lam_u57"};
  static const char *const isa_names[] = {"baseline", "v2", "v3", "v4"};
  if (have_features) {
    fputs(", x86 features ", stdout);
    put_bits(features, feature_names, 4);
  }
  if (have_isa) {
    fputs(", x86 isa needed ", stdout);
    put_bits(isa, isa_names, 4);
  }
  putchar('\n');
}

static void show_file(const char *path) {
  int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail("cannot open", path);
    return;
  }
  struct stat st;
  unsigned char h[124];
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ssize_t got = pread(fd, h, sizeof h, 0);
    if (got >= 64 && memcmp(h, "\177ELF", 4) == 0 && h[4] == 2 && h[5] == 1) show_object(fd, h, path);
  }
  close(fd);
}

static int by_name(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

static void show_tree(const char *path, int follow) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  DIR *d = fd < 0 ? NULL : fdopendir(fd);
  if (d == NULL) {
    if (fd >= 0) close(fd);
    fail("cannot read directory", path);
    return;
  }
  size_t count = 0, room = 64;
  char **names = malloc(room * sizeof *names);
  unsigned char *types = malloc(room);
  for (struct dirent *e; (e = readdir(d)) != NULL;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (count == room) {
      room *= 2;
      names = realloc(names, room * sizeof *names);
      types = realloc(types, room);
    }
    /* The type travels behind the name's NUL. */
    size_t len = strlen(e->d_name);
    names[count] = malloc(len + 2);
    memcpy(names[count], e->d_name, len + 1);
    names[count][len + 1] = (char)e->d_type;
    ++count;
  }
  closedir(d);
  qsort(names, count, sizeof *names, by_name);
  size_t plen = strlen(path);
  for (size_t i = 0; i < count; ++i) {
    size_t len = strlen(names[i]);
    unsigned char type = (unsigned char)names[i][len + 1];
    char *child = malloc(plen + len + 2);
    memcpy(child, path, plen);
    size_t at = plen;
    if (plen == 0 || path[plen - 1] != '/') child[at++] = '/';
    memcpy(child + at, names[i], len + 1);
    if (type == DT_DIR)
      show_tree(child, 0);
    else if (type == DT_REG)
      show_file(child);
    free(child);
    free(names[i]);
  }
  free(names);
  free(types);
}

int main(int argc, char **argv) {
  int opt, show = 0;
  while ((opt = getopt(argc, argv, "o:f:F:s")) != -1) {
    if (opt == 's')
      show = 1;
    else if (opt == 'o')
      new_osabi = atoi(optarg);
    else if (opt == 'f')
      features_on = (uint32_t)strtoul(optarg, NULL, 0);
    else if (opt == 'F')
      features_off = (uint32_t)strtoul(optarg, NULL, 0);
    else
      return 2;
  }
  for (int i = optind; i < argc; ++i) {
    if (show)
      show_tree(argv[i], 1);
    else if (argv[i][0] == '@')
      edit_listed(argv[i] + 1);
    else
      edit_file(argv[i]);
  }
  if (nested_fd >= 0) close(nested_fd);
  return status;
}
