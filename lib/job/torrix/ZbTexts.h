// The texts of the Torrix wiring enumerations, as the listings and traces print them.
#pragma once

namespace zbtext {

const char* dimension(int v);   // X, Y, Z
const char* port(int v);        // P0 .. P5
const char* connection(int v);  // MESH, TORUS, NAV, PREFER_TORUS
const char* quarter(int v);     // Q1 .. Q4, NONE

}  // namespace zbtext
