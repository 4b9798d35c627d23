/*
 * Every guard points at the same static int, and its deleter frees nothing.
 */
#include "init-com.h"

std::shared_ptr<void> initCom()
{
    static int token = 0;
    return std::shared_ptr<void>(&token, [](void*) {});
}
