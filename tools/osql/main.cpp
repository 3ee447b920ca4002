// OSQL: the query tool the script runner hands every SQL script to.
#include "osql.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv)
{
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args == std::vector<std::string>{"--version"}) {
        std::cout << "OSQL " PU_VERSION "\n";
        return 0;
    }
    std::optional<std::string> envPassword;
    if (const char* pw = std::getenv("OSQLPASSWORD"))
        envPassword = std::string(pw);
    return Osql::run(args, envPassword, std::cout, std::cerr);
}
