// What a screen reader is told of the window's lists.
#pragma once

namespace sorvik {

class TAccessibleList {
public:
    // Installs the interface for every list of the program, once.
    static void Install();
};

}  // namespace sorvik
