/* The three table-type records, the two type-name tables and the choice of
 * a table type for a disk. */
#include "disklayer/partition/part_table_types.h"

#include <stddef.h>

#include "base/task_progress_c.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/partition/part_gpt.h"
#include "disklayer/partition/part_i386.h"
#include "disklayer/partition/part_none.h"

/* Maps numeric partition and filesystem types to display names, and binds each partition-table
   format to a record of functions, so that callers work through disk->table_type without knowing
   the format. Both name lookups share one linear search over constant tables. Detection tries the
   None, GPT and i386 records in that order, leaves the accepted one in the disk, and throws away
   the lists it read. read_part_table_auto therefore detects first and then reads the table again
   through the chosen record. */
typedef struct type_name_row {
  /* Holds an MBR type number in one table and a UP_* value in the other. The two number spaces are
     unrelated, so an id must be looked up in its own table. */
  unsigned int id;
  const char *name;
} type_name_row;

/* Ids have gaps: 0x08, for example, has no row and yields NULL. Names are not unique (0x67, 0x68
   and 0x69 are all "Novell"), so a name cannot be turned back into an id. */
static const type_name_row mbr_type_names[] = {
    {0x00, "No partition"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX /usr"},
    {0x04, "FAT16 <32M"},
    {0x05, "extended"},
    {0x06, "FAT16 >32M"},
    {0x07, "HPFS - NTFS"},
    {0x09, "AIX data"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32 LBA"},
    {0x0E, "FAT16 LBA"},
    {0x0F, "extended LBA"},
    {0x10, "OPUS"},
    {0x11, "hid. FAT12"},
    {0x12, "Compaq Diagnostics"},
    {0x14, "hid. FAT16 <32M"},
    {0x16, "hid. FAT16 >32M"},
    {0x17, "hid. HPFS/NTFS"},
    {0x18, "AST swap"},
    {0x19, "Willowtech Photon"},
    {0x1B, "hid. FAT32"},
    {0x1C, "hid. FAT32 LBA"},
    {0x1E, "hid. FAT16 LBA"},
    {0x20, "Willowsoft OFS1"},
    {0x24, "NEC MS-DOS 3.x"},
    {0x27, "Windows RE(store)"},
    {0x38, "Theos"},
    {0x3C, "PMagic recovery"},
    {0x40, "VENIX 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "W2K Dynamic/SFS"},
    {0x50, "OnTrack DM RO"},
    {0x51, "OnTrack DM RW-NOVEL"},
    {0x52, "CP/M-Microport V/386"},
    {0x53, "OnTrack DM WO ???"},
    {0x54, "OnTrack DM DDO"},
    {0x55, "EZ-Drive"},
    {0x56, "GoldenBow VFeature"},
    {0x61, "SpeedStor"},
    {0x63, "Unixware, HURD, SCO"},
    {0x64, "NetWare 286"},
    {0x65, "NetWare 3.11+"},
    {0x67, "Novell"},
    {0x68, "Novell"},
    {0x69, "Novell"},
    {0x70, "DiskSecure MB"},
    {0x75, "PC/IX"},
    {0x80, "Minix v1.1-1.4a"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux Swap"},
    {0x83, "Linux"},
    {0x85, "Linux extended"},
    {0x86, "NT FAT16 V/S set"},
    {0x87, "HPFS FT mirror-V/S set"},
    {0x8E, "Linux LVM"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba bad block"},
    {0xA0, "NoteBIOS save2disk"},
    {0xA5, "FreeBSD"},
    {0xA6, "OpenBSD"},
    {0xA8, "Darwin UFS"},
    {0xA9, "NetBSD"},
    {0xAB, "Darwin boot"},
    {0xAF, "HFS"},
    {0xB7, "BSDI"},
    {0xB8, "BSDI swap"},
    {0xBC, "Acronis"},
    {0xBE, "Solaris boot"},
    {0xBF, "Solaris"},
    {0xC1, "secured FAT12"},
    {0xC4, "secured FAT16"},
    {0xC6, "sec. Huge-bad FAT16"},
    {0xC7, "Syrinx Boot-bad NTFS"},
    {0xD8, "CP/M-86"},
    {0xDB, "CP/M"},
    {0xDE, "Dell Utility"},
    {0xE1, "SpeedStor FAT12 ext"},
    {0xE3, "DOS RO"},
    {0xE4, "SpeedStor FAT16 ext"},
    {0xEB, "BeFS"},
    {0xEE, "EFI GPT"},
    {0xEF, "EFI (FAT-12/16/32)"},
    {0xF0, "Linux/PA-RISC boot"},
    {0xF1, "Storage Dimensions"},
    {0xF2, "DOS secondary"},
    {0xF4, "SpeedStor"},
    {0xFB, "VMFS"},
    {0xFD, "Linux RAID"},
    {0xFE, "LANstep"},
    {0xFF, "Xenix bad block"},
};

/* Rows are matched by their UP_* constant and not by position, so a new type can be added
   anywhere. One without a row gets NULL, not "Unknown". */
static const type_name_row fs_type_names[] = {
    {UP_UNK, "Unknown"},
    {UP_BEOS, "BeFS"},
    {UP_BTRFS, "btrfs"},
    {UP_CRAMFS, "CramFS"},
    {UP_EXFAT, "exFAT"},
    {UP_EXT2, "ext2"},
    {UP_EXT3, "ext3"},
    {UP_EXT4, "ext4"},
    {UP_FAT12, "FAT12"},
    {UP_FAT16, "FAT16"},
    {UP_FAT32, "FAT32"},
    {UP_FREEBSD, "FreeBSD"},
    {UP_GFS2, "GFS2"},
    {UP_HFS, "HFS"},
    {UP_HFSP, "HFS+"},
    {UP_HFSX, "HFSX"},
    {UP_HPFS, "HPFS"},
    {UP_ISO, "ISO"},
    {UP_JFS, "JFS"},
    {UP_LINSWAP, "Linux SWAP"},
    {UP_LINSWAP2, "Linux SWAP 2"},
    {UP_LUKS, "Linux LUKS"},
    {UP_LVM, "Linux LVM"},
    {UP_LVM2, "Linux LVM2"},
    {UP_MD, "Linux md 0.9 RAID"},
    {UP_MD1, "Linux md 1.x RAID"},
    {UP_NETWARE, "Netware"},
    {UP_NTFS, "NTFS"},
    {UP_OPENBSD, "OpenBSD"},
    {UP_OS2MB, "OS2 Multiboot"},
    {UP_RFS, "ReiserFS 3.5"},
    {UP_RFS2, "ReiserFS 3.6"},
    {UP_RFS3, "ReiserFS 3.x"},
    {UP_RFS4, "ReiserFS 4"},
    {UP_SUN, "Sun"},
    {UP_SYSV4, "SysV 4"},
    {UP_UFS, "UFS"},
    {UP_UFS2, "UFS 2"},
    {UP_VMFS, "VMFS"},
    {UP_XFS, "XFS"},
    {UP_XFS2, "XFS 2"},
    {UP_XFS3, "XFS 3"},
    {UP_XFS4, "XFS 4"},
    {UP_ZFS, "ZFS"},
};

/* Scans from the front, so row order matters only if an id is repeated, when the first row wins. */
static const char *find_name(const type_name_row *rows, size_t count, unsigned int id)
{
  size_t i;
  for (i = 0; i < count; i++)
    if (rows[i].id == id)
      return rows[i].name;
  /* Callers must handle NULL before printing the name. */
  return NULL;
}

const char *mbr_type_name(unsigned int id)
{
  /* The count comes from the array itself, so added rows are searched without further changes.
     This works only while the table is an array and not a pointer. */
  return find_name(mbr_type_names, sizeof(mbr_type_names) / sizeof(mbr_type_names[0]), id);
}

const char *fs_type_name(unsigned int upart_type)
{
  return find_name(fs_type_names, sizeof(fs_type_names) / sizeof(fs_type_names[0]), upart_type);
}

char part_status_letter(unsigned int status)
{
  static const char letters[] = "DP*LEX"; /* by PART_STATUS_* value */
  /* sizeof counts the terminating NUL, hence the - 1: six letters give valid indexes 0 to 5.
     Status 2 returns '*', while status 6 returns '?' instead of the NUL. */
  return status < sizeof(letters) - 1 ? letters[status] : '?';
}

/* Initialisers are positional, so each entry must stay in the member order of part_table_type.
   Swapping two functions with the same signature would compile without complaint. */
const part_table_type part_table_i386 = {
    "Intel",
    "partition_i386",
    "*=Primary bootable  P=Primary  L=Logical  E=Extended  D=Deleted",
    test_MBR_data,
    write_part_table_i386,
    init_part_order_i386,
    get_geometry_from_i386mbr,
    check_part_i386,
    write_boot_code_i386,
    status_back_i386,
    status_forward_i386,
    test_structure_i386,
    get_type_id_i386,
    set_type_id_i386,
    init_structure_i386,
    erase_table_i386,
    get_type_name_i386,
    is_type_known_i386,
};

/* NULL marks an operation this format does not provide, so callers must test such a member before
   calling it, as read_part_table_auto does for the reader. */
const part_table_type part_table_gpt = {
    "EFI GPT",
    "partition_gpt",
    "                P=Primary  D=Deleted",
    read_part_table_gpt,
    write_part_table_gpt,
    init_part_order_gpt,
    NULL, /* get_geometry_from_table */
    check_part_gpt,
    NULL, /* write_boot_code */
    status_back_gpt,
    status_forward_gpt,
    test_structure_gpt,
    NULL, /* get_type_id */
    NULL, /* set_type_id */
    init_structure_gpt,
    NULL, /* erase_table */
    get_type_name_gpt,
    is_type_known_gpt,
};

/* The third string is NULL here, unlike in the other two records, so code that shows it needs a
   check. status_none fills both the back and the forward slot. */
const part_table_type part_table_none = {
    "None",
    "partition_none",
    NULL,
    read_part_table_none,
    NULL, /* write_part_table */
    init_part_order_none,
    get_geometry_from_none,
    check_part_none,
    NULL, /* write_boot_code */
    status_none,
    status_none,
    test_structure_none,
    get_type_id_none,
    set_type_id_none,
    init_structure_none,
    NULL, /* erase_table */
    get_type_name_none,
    is_type_known_none,
};

void autodetect_part_table_type(disk_record *disk)
{
  /* Kept for the paths that end without an accepted type. It may be NULL, which the final log line
     allows for. */
  const part_table_type *previous = disk->table_type;
  part_list_node *list;

  log_quiet_begin();
  /* A stopped job ends the detection with the disk's type unchanged: an
   * unfinished one would name the wrong table for later jobs. */
  disk->table_type = &part_table_none;
  /* The type is set before each read, so accepting a result needs no further assignment. */
  list = part_table_none.read_part_table(disk, 0, 0);
  if (task_get_stop())
    goto stopped;
  /* Only the first entry is examined. If it is UP_UNK, the search moves on to GPT; any other type,
     or a missing list or entry, ends detection with None in place. */
  if (list == NULL || list->part == NULL || list->part->upart_type != UP_UNK)
    goto done;
  /* Must be released before list is reused for the GPT result. No such call is needed before the
     i386 read, which is reached only with a NULL list. */
  free_part_list(list);

  /* GPT goes before i386 because a GPT disk normally also carries a protective MBR, which the i386
     reader could accept as a real table. */
  disk->table_type = &part_table_gpt;
  list = part_table_gpt.read_part_table(disk, 0, 0);
  if (task_get_stop())
    goto stopped;
  if (list != NULL)
    goto done;

  disk->table_type = &part_table_i386;
  list = part_table_i386.read_part_table(disk, 0, 0);
  /* A list obtained while a stop is pending is not accepted. That case and a plain NULL result
     both fall through to the restore below. */
  if (list != NULL && !task_get_stop())
    goto done;

stopped:
  /* Also reached without a stop, when none of the three readers gave an acceptable result. */
  disk->table_type = previous;
done:
  /* Every path meets here, some with a NULL list, so this relies on free_part_list accepting NULL. */
  free_part_list(list);
  log_quiet_end();
  /* Logged after the quiet section has ended. Following a stop or a failed detection, it names the
     restored type. */
  write_log(LOG_LEVEL_INFO, "Partition table type (auto): %s\n",
            disk->table_type != NULL ? disk->table_type->name : "");
}

part_list_node *read_part_table_auto(disk_record *disk)
{
  autodetect_part_table_type(disk);
  /* The stop is tested again because detection returns no status. NULL can thus mean a stop, no
     type, no reader or an empty result, and the caller cannot tell these apart from the return
     value. */
  if (task_get_stop() || disk->table_type == NULL || disk->table_type->read_part_table == NULL)
    return NULL;
  /* This second read runs outside the quiet section, and its list is handed to the caller. */
  return disk->table_type->read_part_table(disk, 0, 0);
}
