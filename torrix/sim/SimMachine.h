// The simulated Torrix machine: its description file, the elements it
// generates (base partitions, node cards, I/O nodes, switches, wires) and
// the partitions and jobs kept in the state directory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace torrixsim {

struct IONode {
    std::string id, ip, partId;
    int partState = 0;
};

struct NodeCard {
    std::string id, partId;
    int quarter = 0, state = 0, sdb = 0, partState = 0;
    std::vector<IONode> ionodes;
};

struct BP {
    std::string id, partId;
    int loc[3] = {0, 0, 0};   // as reported, after the permutation
    int state = 0, sdb = 0, sd = 0, memory = 512, cards = 16, partState = 0;
    std::vector<NodeCard> nodecards;
};

struct Connection {
    int fromPort = 0, toPort = 0, partState = 0;
    std::string partId;
};

struct Switch {
    std::string id, bpId;
    int dim = 0, state = 0;
    std::vector<Connection> connections;
};

struct Wire {
    std::string id, from, to, partId;
    int fromPort = 0, toPort = 0, state = 0, partState = 0;
};

struct Job {
    std::string name, partition, user;
    int number = 0, state = 0;
};

// A partition the control system knows: defined, booting, booted, freeing.
struct Partition {
    std::string id, owner, description, bootOptions;
    std::string bootImage, loadImages[2];
    int state = 0, small = 0, connection = 0;
    int stepsLeft = 0;   // step-wise time mode: loads until the state moves on
    std::vector<std::string> bps, nodecards, users;
    std::vector<std::string> switches;
    // Per switch of `switches`: the (from port, to port) pairs it was defined with.
    std::vector<std::vector<std::pair<int, int>>> switchPairs;
};

// What the description file says, and what it generates.
struct Machine {
    int size[3] = {1, 1, 1};
    int bpSize[3] = {8, 8, 8};
    int timeSteps = 0;        // 0: boots and frees finish at once
    bool callLog = true;
    // The configuration's default images (codes 1011-1019).
    std::string bootImages[4], loadImages[2], linuxSmpImages[3];
    std::vector<BP> bps;
    std::vector<Switch> switches;
    std::vector<Wire> wires;
    std::vector<Job> jobs;

    // Reads a description; false with a message in error on bad input.
    bool parse(const std::string& text, std::string& error);
    const BP* findBP(const std::string& id) const;
    const Switch* findSwitch(const std::string& id) const;

private:
    // Positions by id, made by parse; the copies that overlay states share
    // it, as they keep every element in its place.
    struct Index {
        std::unordered_map<std::string, int> bps, switches;
    };
    std::shared_ptr<const Index> index_;
    void buildIndex();
};

// The state directory's partitions and the jobs added on them, one line each.
struct PartitionTable {
    std::vector<Partition> parts;
    std::vector<Job> jobs;
    Partition* find(const std::string& id);
    Job* findJob(const std::string& name);
    std::string text() const;
    bool parse(const std::string& text, std::string& error);
};

// The physical neighbours of a position along one dimension (for tests of
// the ordering): the cabled ring and, along X, the split pairs.
std::string bpIdAt(int x, int y, int z);

}  // namespace torrixsim
