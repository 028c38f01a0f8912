/* NTFS partitions mounted read-only through libntfs over the disk layer's
 * device operations, their directory listings and the copy of a listed
 * stream into the listing's target folder. */
#include "disklayer/fs/ntfs_dir.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "disklayer/image/engine_log.h"

/* Modes of listed entries: read-only folders (040555) and files (0100444). */
#define NTFS_LISTED_DIR_MODE 0x416D
#define NTFS_LISTED_FILE_MODE 0x8124
/* Bytes moved per round by ntfs_copy. Its buffer grows past this only when $MFT or $MFTMirr is
   copied and one MFT record is larger. */
#define NTFS_COPY_BUFFER 4096
/* 100-nanosecond units between 1601-01-01 and 1970-01-01 */
#define UNIX_EPOCH_IN_NTFS_UNITS 116444736000000000LL

/* NTFS counts 100-nanosecond units from 1601, so the epoch difference is taken off first and the
   rest divided by 10000000 to give seconds. For example, 116444736015000000 leaves 15000000 and
   gives 1; the fraction is dropped. */
static int32_t ntfs_time_to_unix(s64 value)
{
  return (int32_t)((value - UNIX_EPOCH_IN_NTFS_UNITS) / 10000000);
}

int ntfs_dir_init(disk_record *disk, part_record *partition, dir_listing *listing, int verbose)
{
  struct ntfs_device *device;
  ntfs_device_data *data;
  ntfs_volume *volume;
  ntfs_listing *ntfs;
  ntfs_log_set_levels(NTFS_LOG_LEVEL_VERBOSE);
  ntfs_log_set_handler(ntfs_log_handler_stderr);
  device = ntfs_device_alloc("/", 0, &ntfs_device_scoutell_io_ops, NULL);
  if (device == NULL)
    return -1;
  /* The zeroed allocation leaves mirror.records at 0, so $MFT is read as it stands until
     ntfs_device_use_mft_mirror is called. */
  data = (ntfs_device_data *)alloc_zeroed_or_exit(sizeof(*data));
  data->disk = disk;
  data->part = partition;
  data->position = 0;
  /* This must be set before the mount, because mounting already reads through the device
     operations, which find the disk, partition and position here. */
  device->d_private = data;
  volume = ntfs_device_mount(device, NTFS_MNT_RDONLY);
  if (volume == NULL) {
    /* A full mount can fail on metadata that a bare startup does not need, so the startup is tried
       second and gives a volume with less loaded. Both are asked for read-only access. */
    volume = ntfs_volume_startup(device, NTFS_MNT_RDONLY);
    if (volume != NULL)
      write_log(LOG_LEVEL_WARNING, "NTFS filesystem need to be repaired.\n");
  }
  if (volume == NULL) {
    free(data);
    ntfs_device_free(device);
    return -1;
  }
  if (volume->flags & VOLUME_IS_DIRTY)
    write_log(LOG_LEVEL_WARNING, "NTFS Volume is dirty.\n");
  ntfs = (ntfs_listing *)alloc_zeroed_or_exit(sizeof(*ntfs));
  ntfs->first = NULL;
  ntfs->last = NULL;
  ntfs->volume = volume;
  ntfs->device_data = data;
  /* A failure here does not fail the mount: convert_name tests for the (iconv_t)-1 value and then
     uses the libntfs conversion alone. */
  ntfs->iconv_utf16 = iconv_open("UTF-8", "UTF-16LE");
  if (ntfs->iconv_utf16 == (iconv_t)-1)
    write_log(LOG_LEVEL_ERROR, "ntfs_ucstoutf8: iconv_open failed\n");
  strncpy(listing->current_directory, "/", sizeof(listing->current_directory) - 1);
  listing->current_directory[sizeof(listing->current_directory) - 1] = '\0';
  listing->current_inode = FILE_root;
  listing->flags = 0;
  listing->capabilities = 0;
  listing->verbose = verbose;
  listing->get_dir = ntfs_dir;
  listing->copy_file = ntfs_copy;
  listing->close = ntfs_dir_close;
  listing->local_dir = NULL;
  listing->private_data = ntfs;
  return 0;
}

ntfs_volume *ntfs_dir_volume(const dir_listing *listing)
{
  const ntfs_listing *ntfs;
  if (listing == NULL || listing->private_data == NULL)
    return NULL;
  ntfs = (const ntfs_listing *)listing->private_data;
  return ntfs->volume;
}

void ntfs_dir_close(dir_listing *listing)
{
  ntfs_listing *ntfs = (ntfs_listing *)listing->private_data;
  if (ntfs == NULL)
    return;
  /* The unmount releases the device too. */
  ntfs_umount(ntfs->volume, FALSE);
  /* The device data goes only after the unmount, which still closes the device whose d_private
     points at it. */
  free(ntfs->device_data);
  if (ntfs->iconv_utf16 != (iconv_t)-1)
    iconv_close(ntfs->iconv_utf16);
  free(ntfs);
  /* Clearing the pointer makes a second close return early and lets ntfs_dir_volume answer NULL. */
  listing->private_data = NULL;
}

/* The list is not returned by libntfs but gathered through ntfs: ntfs_readdir calls
   ntfs_td_list_entry for the names it finds, and that callback appends to first and last. Both are
   cleared before the walk so that no earlier listing is extended. */
listed_file *ntfs_dir(disk_record *disk, part_record *partition, dir_listing *listing,
                      uint32_t inode)
{
  ntfs_listing *ntfs = (ntfs_listing *)listing->private_data;
  ntfs_inode *dir;
  listed_file *list;
  ntfs->first = NULL;
  ntfs->last = NULL;
  dir = ntfs_inode_open(ntfs->volume, inode);
  if (dir == NULL) {
    write_log(LOG_LEVEL_ERROR, "ntfs_dir: ntfs_inode_open failed\n");
    return NULL;
  }
  if (!(dir->mrec->flags & MFT_RECORD_IS_DIRECTORY)) {
    write_log(LOG_LEVEL_CRITICAL, "ntfs_readdir BUG not MFT_RECORD_IS_DIRECTORY\n");
  } else {
    s64 position = 0;
    /* A walk that fails part-way is only logged; the entries appended before the failure are still
       returned. */
    if (ntfs_readdir(dir, &position, ntfs, ntfs_td_list_entry) < 0)
      write_log(LOG_LEVEL_ERROR, "ntfs_readdir failed\n");
  }
  ntfs_inode_close(dir);
  /* Ownership of the nodes passes to the caller here. The pointers are dropped from ntfs so that
     later listings and ntfs_dir_close leave the caller's list alone. */
  list = ntfs->first;
  ntfs->first = NULL;
  ntfs->last = NULL;
  return list;
}

/* Appending at the tail keeps the order in which ntfs_readdir reports names. Both links are
   overwritten, so a node copied from one already in the list can be passed in. */
static void append_listed(ntfs_listing *ntfs, listed_file *node)
{
  node->next = NULL;
  node->prev = ntfs->last;
  if (ntfs->last != NULL)
    ntfs->last->next = node;
  else
    ntfs->first = node;
  ntfs->last = node;
}

/* UTF-16LE name into buffer (LISTED_NAME_SIZE bytes); 0, or -1 when it
 * cannot be represented. */
static int convert_name(ntfs_listing *ntfs, const ntfschar *name, int name_len, char *buffer)
{
  char *out = buffer;
  if (ntfs->iconv_utf16 != (iconv_t)-1) {
    char *in = (char *)name;
    /* name_len counts 16-bit units while iconv wants bytes, so a name of 5 units gives 10. The
       output limit is one below the buffer size to keep room for the terminator. */
    size_t in_left = (size_t)name_len * sizeof(ntfschar);
    char *put = buffer;
    size_t out_left = LISTED_NAME_SIZE - 1;
    /* The descriptor is shared by all names of the listing, so it is put back to its initial state
       in case an earlier conversion stopped midway. */
    iconv(ntfs->iconv_utf16, NULL, NULL, NULL, NULL);
    if (iconv(ntfs->iconv_utf16, &in, &in_left, &put, &out_left) != (size_t)-1) {
      *put = '\0';
      return 0;
    }
    write_log(LOG_LEVEL_ERROR, "ntfs_ucstoutf8: iconv failed\n");
    /* A failed conversion may have written part of the name; it is wiped before the locale
       conversion below writes into the same buffer. */
    memset(buffer, 0, LISTED_NAME_SIZE);
  }
  if (ntfs_ucstombs(name, name_len, &out, LISTED_NAME_SIZE) < 0) {
    write_log(LOG_LEVEL_ERROR, "Cannot represent filename in current locale.\n");
    return -1;
  }
  return 0;
}

/* Times of the inode's $STANDARD_INFORMATION into node. */
static void read_standard_information(ntfs_attr_search_ctx *ctx, listed_file *node)
{
  const ATTR_RECORD *attr;
  const STANDARD_INFORMATION *info;
  uint32_t value_length;
  uint16_t value_offset;
  /* The lookup moves ctx, so the caller has to reinitialise it before searching for another type.
     On each early return the node keeps its zero times. */
  if (ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_UNNAMED, 0, CASE_SENSITIVE, 0, NULL, 0,
                       ctx) != 0)
    return;
  attr = ctx->attr;
  if (attr->non_resident)
    return;
  value_length = le32_to_cpu(attr->value_length);
  value_offset = le16_to_cpu(attr->value_offset);
  /* The four 8-byte times stand at the front of the value, hence the minimum of 32. The sum is
     made in 64 bits so that it cannot wrap: with offset 24 and length 48 the attribute must be at
     least 72 bytes long. */
  if (value_length < 32 || (uint64_t)value_offset + value_length > le32_to_cpu(attr->length))
    return;
  info = (const STANDARD_INFORMATION *)((const u8 *)attr + value_offset);
  node->access_time = ntfs_time_to_unix(sle64_to_cpu(info->last_access_time));
  node->modification_time = ntfs_time_to_unix(sle64_to_cpu(info->last_data_change_time));
  node->change_time = ntfs_time_to_unix(sle64_to_cpu(info->creation_time));
}

int ntfs_td_list_entry(void *dirent, const ntfschar *name, const int name_len,
                       const int name_type, const s64 pos, const MFT_REF mref,
                       const unsigned dt_type)
{
  ntfs_listing *ntfs = (ntfs_listing *)dirent;
  const u64 record = MREF(mref);
  char *filename;
  ntfs_inode *ni;
  ntfs_attr_search_ctx *ctx;
  listed_file *node;
  int appended = 0;
  filename = (char *)calloc(1, LISTED_NAME_SIZE);
  if (filename == NULL) {
    write_log(LOG_LEVEL_CRITICAL, "ntfs_td_list_entry calloc failed\n");
    return -1;
  }
  /* Skipped names return 0 so that the walk goes on. System files are hidden only when both tests
     hold, so a user's own file starting with $ is still listed. The mask drops purely DOS short
     names, which would list a file twice, and keeps a name that is both Win32 and DOS. */
  if (convert_name(ntfs, name, name_len, filename) != 0 ||
      (filename[0] == '$' && record < FILE_first_user) ||
      (name_type & FILE_NAME_WIN32_AND_DOS) == FILE_NAME_DOS) {
    free(filename);
    return 0;
  }
  /* Returning -1 stops the whole walk, not just this entry. */
  ni = ntfs_inode_open(ntfs->volume, record);
  if (ni == NULL) {
    free(filename);
    return -1;
  }
  /* This node serves as a template: it carries the inode and times into every entry made for this
     name, and it becomes the first of those entries itself. */
  node = (listed_file *)alloc_zeroed_or_exit(sizeof(*node));
  node->inode = (uint32_t)record;
  node->link_count = 1;
  ctx = ntfs_attr_get_search_ctx(ni, NULL);
  if (ctx != NULL)
    read_standard_information(ctx, node);
  if (dt_type == NTFS_DT_DIR) {
    snprintf(node->name, sizeof(node->name), "%s", filename);
    node->mode = NTFS_LISTED_DIR_MODE;
    node->size = 0;
    append_listed(ntfs, node);
    appended = 1;
  }
  if (ctx != NULL) {
    ntfs_attr_reinit_search_ctx(ctx);
    /* A NULL name matches data attributes of any name, so named streams are found as well as the
       unnamed one. A file a.txt with a stream named s gives the entries "a.txt" and "a.txt:s"; a
       directory's streams follow its own entry. */
    while (ntfs_attr_lookup(AT_DATA, NULL, 0, CASE_SENSITIVE, 0, NULL, 0, ctx) == 0) {
      const ATTR_RECORD *attr = ctx->attr;
      listed_file *stream = node;
      /* Once the template is in the list it must not be changed or linked again, so each further
         stream gets its own copy. */
      if (appended) {
        stream = (listed_file *)alloc_zeroed_or_exit(sizeof(*stream));
        *stream = *node;
      }
      stream->mode = NTFS_LISTED_FILE_MODE;
      stream->size = (int32_t)ntfs_get_attribute_value_length(attr);
      if (attr->name_length == 0) {
        snprintf(stream->name, sizeof(stream->name), "%s", filename);
      } else {
        char *stream_name = NULL;
        const ntfschar *raw =
            (const ntfschar *)((const u8 *)attr + le16_to_cpu(attr->name_offset));
        /* A NULL output pointer makes libntfs allocate the string, which is freed below whether or
           not the conversion worked. The raw name has no terminator, so its length is passed
           along. */
        if (ntfs_ucstombs(raw, attr->name_length, &stream_name, 0) < 0) {
          write_log(LOG_LEVEL_ERROR, "ERROR: Cannot translate name into current locale.\n");
          snprintf(stream->name, sizeof(stream->name), "%s:???", filename);
        } else {
          snprintf(stream->name, sizeof(stream->name), "%s:%s", filename, stream_name);
        }
        free(stream_name);
      }
      append_listed(ntfs, stream);
      appended = 1;
    }
    ntfs_attr_put_search_ctx(ctx);
  }
  /* With no directory entry and no data attribute nothing was appended, so no list owns the
     template and it is freed here. */
  if (!appended)
    free(node);
  ntfs_inode_close(ni);
  free(filename);
  return 0;
}

/* The stream comes from the text after the last colon of current_directory, not from the name in
   file, so the caller must set that path before the call. Without a colon the unnamed stream is
   copied. */
int ntfs_copy(disk_record *disk, part_record *partition, dir_listing *listing,
              const listed_file *file)
{
  ntfs_listing *ntfs = (ntfs_listing *)listing->private_data;
  ntfs_volume *volume = ntfs->volume;
  const char *colon = strrchr(listing->current_directory, ':');
  ntfschar *stream_name = AT_UNNAMED;
  int stream_len = 0;
  int stream_allocated = 0;
  ntfs_inode *ni;
  ntfs_attr *na;
  unsigned char *buffer;
  uint32_t buffer_size = NTFS_COPY_BUFFER;
  char *path = NULL;
  FILE *out;
  /* Records of these two files are stored with the last two bytes of each sector replaced by
     update sequence values. They are read record by record through the multi-sector call, which
     puts the real bytes back. */
  const int by_records = file->inode == FILE_MFT || file->inode == FILE_MFTMirr;
  int failed = 0;
  s64 offset = 0;
  if (colon != NULL) {
    stream_name = NULL;
    stream_len = ntfs_mbstoucs(colon + 1, &stream_name);
    if (stream_len < 0) {
      write_log(LOG_LEVEL_ERROR, "ntfs_mbstoucs failed\n");
      write_log(LOG_LEVEL_ERROR, "Cannot find attribute type 0x%lx.\n",
                (unsigned long)le32_to_cpu(AT_DATA));
      return -3;
    }
    /* Only a converted name is heap memory. AT_UNNAMED belongs to libntfs and must not be freed,
       so each exit below tests this flag. */
    stream_allocated = 1;
  }
  ni = ntfs_inode_open(volume, file->inode);
  if (ni == NULL) {
    write_log(LOG_LEVEL_ERROR, "ntfs_copy: ntfs_inode_open failed\n");
    if (stream_allocated)
      free(stream_name);
    return -1;
  }
  if (by_records && volume->mft_record_size > buffer_size)
    buffer_size = volume->mft_record_size;
  buffer = (unsigned char *)alloc_zeroed_or_exit(buffer_size);
  na = ntfs_attr_open(ni, AT_DATA, stream_name, (u32)stream_len);
  if (na == NULL) {
    write_log(LOG_LEVEL_ERROR, "Cannot find attribute type 0x%lx.\n",
              (unsigned long)le32_to_cpu(AT_DATA));
    free(buffer);
    ntfs_inode_close(ni);
    if (stream_allocated)
      free(stream_name);
    return -3;
  }
  /* The target is created only after the stream has been opened, so a missing stream leaves no
     empty file behind. */
  out = open_listed_file(&path, listing, file);
  if (out == NULL) {
    write_log(LOG_LEVEL_CRITICAL, "Can't create file %s: %s\n", listing->current_directory,
              strerror(errno));
    ntfs_attr_close(na);
    free(buffer);
    ntfs_inode_close(ni);
    if (stream_allocated)
      free(stream_name);
    return -4;
  }
  for (;;) {
    s64 got;
    if (by_records) {
      if (volume->mft_record_size == 0)
        break;
      got = ntfs_attr_mst_pread(na, offset, 1, volume->mft_record_size, buffer);
      /* The multi-sector read returns a count of records, here 1, while fwrite and offset need
         bytes. */
      if (got > 0)
        got *= volume->mft_record_size;
    } else {
      got = ntfs_attr_pread(na, offset, NTFS_COPY_BUFFER, buffer);
    }
    if (got == 0)
      break;
    if (got < 0) {
      write_log(LOG_LEVEL_ERROR, "ERROR: Couldn't read file");
      failed = 1;
      break;
    }
    if (fwrite(buffer, 1, (size_t)got, out) != (size_t)got) {
      write_log(LOG_LEVEL_ERROR, "ERROR: Couldn't output all data!");
      failed = 1;
      break;
    }
    /* The offset advances by what was really read, so a short read is continued from where it
       ended. */
    offset += got;
  }
  /* Buffered data may reach the disk only at the close, so a full disk can first show here. The
     close comes before finish_listed_copy so that it handles a complete, closed file. */
  if (fclose(out) != 0) {
    write_log(LOG_LEVEL_ERROR, "ERROR: Couldn't output all data!");
    failed = 1;
  }
  finish_listed_copy(path, file, failed);
  free(buffer);
  ntfs_attr_close(na);
  ntfs_inode_close(ni);
  if (stream_allocated)
    free(stream_name);
  return failed ? -5 : 0;
}
