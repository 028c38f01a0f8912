#include "librv_src/librv/core/RVPartitionFactory.h"

#include <atomic>

#include "librv_src/librv/core/RVPartition.h"

// The scan thread may search partitions while the interface thread lists them.
static std::atomic<RVPartitionFactory> installed_factory(nullptr);

RVPartitionFactory SetPartitionFactory(RVPartitionFactory factory)
{
    return installed_factory.exchange(factory);
}

boost::shared_ptr<RVPartition> MakePartition(part_record *part, RVDisk *disk)
{
    const RVPartitionFactory factory = installed_factory.load();
    if (factory != nullptr)
        return factory(part, disk);
    return boost::shared_ptr<RVPartition>(new RVPartition(part, disk));
}
