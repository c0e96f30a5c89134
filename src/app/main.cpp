// Halcyra's entry point: everything is the application's (HalcyraApp).
#include "app/HalcyraApp.h"

int main(int argc, char** argv) {
    return halcyra::HalcyraApp::main(argc, argv);
}
