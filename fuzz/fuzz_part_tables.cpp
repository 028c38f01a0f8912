// The partition-table readers over a mutated disk (an input of cached_disk,
// fuzz_support.h): each table type's reader and the operations the device
// page runs on what it lists, then the automatic choice of a type and the
// partition objects made from its list. Bit 2 of the input's first byte
// asks for verbose logging.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_table_types.h"
#include "fuzz/fuzz_support.h"
#include "librv_src/librv/core/RVPartition.h"

namespace {

void exercise(disk_record *disk, const part_table_type *type, int verbose)
{
    disk->table_type = type;
    part_list_node *list = type->read_part_table(disk, verbose, 0);
    rvfuzz::check_part_list(list, disk, false);
    if (type->init_part_order != nullptr)
        list = type->init_part_order(disk, list);
    rvfuzz::check_part_list(list, disk, false);
    if (type->test_structure != nullptr)
        type->test_structure(list);
    test_part_list_overlap(list);
    get_geometry_from_list_part(disk, list, verbose);
    part_list_node *used = list_used_partitions(list);
    free_part_list_nodes(used);
    for (part_list_node *node = list; node != nullptr; node = node->next) {
        part_record *part = node->part;
        if (type->get_type_name != nullptr)
            type->get_type_name(part);
        if (type->is_type_known != nullptr)
            type->is_type_known(part);
        if (type->get_type_id != nullptr)
            type->get_type_id(part);
        if (type->check_part != nullptr)
            type->check_part(disk, verbose, part, 0);
        fs_type_name(part->upart_type);
        part_status_letter(part->status);
    }
    free_part_list(list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rvfuzz::quiet_engine();
    const std::unique_ptr<rvfuzz::NoWriteDisk> disk = rvfuzz::cached_disk(data, size);
    if (!disk)
        return 0;
    const int verbose = (data[0] >> 2) & 1;
    for (const part_table_type *type : {&part_table_i386, &part_table_gpt, &part_table_none})
        exercise(disk->record(), type, verbose);

    autodetect_part_table_type(disk->record());
    if (disk->record()->table_type == nullptr) {
        fprintf(stderr, "fuzz: no partition-table type chosen\n");
        abort();
    }
    // What the program lists: a partition object for every record.
    for (const auto &partition : disk->disk()->GetPartitions())
        if (partition && partition->mpPart != nullptr)
            partition->GetClusterSize();
    return 0;
}
