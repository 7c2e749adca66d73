// A visitor for std::visit made of one lambda per alternative:
// std::visit(COverloaded{[](int) {...}, [](const std::string &) {...}}, v).
#pragma once

namespace ScanHost {

template <class... Visitors>
struct COverloaded : Visitors... {
    using Visitors::operator()...;
};
template <class... Visitors>
COverloaded(Visitors...) -> COverloaded<Visitors...>;

}  // namespace ScanHost
