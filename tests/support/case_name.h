// case_name.h: the name a case of a parameterised test is listed under (ctest, --gtest_filter):
// the case's `name` field, with every character that a test name may not hold made '_'.
//
//     INSTANTIATE_TEST_SUITE_P(Cases, FaultTable, testing::ValuesIn(fault_cases), case_name());
#pragma once

#include <cctype>
#include <gtest/gtest.h>
#include <string>

struct case_name {
    template <class C> std::string operator()(const testing::TestParamInfo<C> &i) const
    {
        std::string n = i.param.name;
        for (char &ch : n)
            if (!isalnum((unsigned char)ch)) ch = '_';
        return n;
    }
};
