// Placeholder until the archive walk lands.
#include "archive/archive.h"
#include "support/support.h"

int walk_archive(const char* name, std::FILE*, int) {
  error(_("%s: archives are not supported yet\n"), name);
  return 1;
}
