/* tar carving: a member header starts an archive unless a tar is being
 * carved already (then it is the next member). */
#include "carver/file_tar.h"

#include <string.h>

/* The magic of the POSIX and of the GNU member header, at TAR_MAGIC. */
enum { TAR_MAGIC = 257 };
static const unsigned char tar_posix_magic[6] = {'u', 's', 't', 'a', 'r', 0};
static const unsigned char tar_gnu_magic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', 0};

void tar_register(file_type_stats_t *stats)
{
  add_file_check(TAR_MAGIC, tar_posix_magic, sizeof(tar_posix_magic), tar_header_check, stats);
  add_file_check(TAR_MAGIC, tar_gnu_magic, sizeof(tar_gnu_magic), tar_header_check, stats);
}

int tar_has_header_magic(const unsigned char *record, uint32_t size)
{
  if (size >= TAR_MAGIC + sizeof(tar_gnu_magic) &&
      memcmp(record + TAR_MAGIC, tar_gnu_magic, sizeof(tar_gnu_magic)) == 0)
    return 1;
  return size >= TAR_MAGIC + sizeof(tar_posix_magic) &&
         memcmp(record + TAR_MAGIC, tar_posix_magic, sizeof(tar_posix_magic)) == 0;
}

int tar_header_check(const unsigned char *buffer, uint32_t buffer_size, uint32_t safe_header_only,
                     const carve_record_t *current, carve_record_t *candidate)
{
  (void)safe_header_only;
  if (current != NULL && current->stats != NULL && current->stats->format != NULL &&
      current->stats->format->extension != NULL &&
      strcmp(current->stats->format->extension, "tar") == 0)
    return 0;
  if (!tar_has_header_magic(buffer, buffer_size))
    return 0;
  reset_carve_record(candidate);
  candidate->extension = "tar";
  return 1;
}
