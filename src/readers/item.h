// Entries and fetched sources: what feed parsing and page watch produce and
// everything downstream reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct Category {
    std::string name;
    std::optional<std::string> domain;

    bool operator==(const Category&) const = default;
};

struct Item {
    std::optional<std::string> title;
    std::optional<std::string> link;
    std::optional<std::string> description;
    std::optional<std::string> content;
    std::optional<std::string> guid;
    std::optional<std::string> pub_date;
    std::vector<Category> categories;

    bool operator==(const Item&) const = default;
};

struct Channel {
    std::string title;
    std::string link;
    std::vector<Item> items;  // document order

    bool operator==(const Channel&) const = default;
};

}  // namespace tarnwick
