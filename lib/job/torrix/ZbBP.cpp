// Torrix base partitions, node cards and I/O nodes.
#include "job/torrix/ZbBP.h"

#include "job/model/FastPath.h"

int ZbIONode::routeFastPath(QxStream& s) { return fast::all(s, id, address, state, partition, partition_state); }

ZbNodeCard::ZbNodeCard() { io_nodes.refCounting = true; }

// Its I/O nodes are released, never deleted here.
ZbNodeCard::~ZbNodeCard() {
    UiList<ZbIONode>::cursor_t c = nullptr;
    io_nodes.destroy(c);
}

int ZbNodeCard::routeFastPath(QxStream& s) {
    return fast::all(s, id, location, partition, state, quarter, io_node_count, subdivided_partition, io_nodes,
                     sub_divided_busy, partition_state);
}

ZbBP::ZbBP() { node_cards.refCounting = true; }

// Its node cards are released, never deleted here.
ZbBP::~ZbBP() {
    UiList<ZbNodeCard>::cursor_t c = nullptr;
    node_cards.destroy(c);
}

int ZbBP::routeFastPath(QxStream& s) {
    return fast::all(s, id, location, size, partition, node_cards, route_switch, state, sub_divided_busy,
                     cnode_memory, drained, partition_state, io_node_count);
}
