// NetObject: an object that can write itself to a NetStream.
#pragma once

class NetStream;

class NetObject {
public:
    virtual ~NetObject() = default;
    // The base writes nothing and succeeds.
    [[nodiscard]] virtual int route(NetStream&) { return 1; }
};
