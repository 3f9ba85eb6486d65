// A step whose variant values come with the job, over real transport: the ABAP step builder of
// the object the environment opens prepares the variant (show, listing, change) and then sends
// the step, each request going over TCP to the container double.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/doubles/sap_container_setup.h"

namespace {

using testsupport::RequestAttrs;
using testsupport::SapContainerSetup;

constexpr const char* kDashes = "---------------------------------------------";

// One account's expected traffic and output. The test compares keys as a whole sequence, so a
// repeated name means the same request is sent twice, and its position in the list matters.
struct VariantsFlow {
    const char* account;
    std::vector<std::string> keys;
    std::string change_key;   // the request that changes the variant
    std::string listing;      // the job output after the step
};

TEST(XbpVariantsTransport, AStepsVariantIsChangedBeforeTheStepIsSent) {
    const std::string head = std::string(" Parameters for Variant 'V1':\n") + kDashes + "\n";
    // The two accounts reach the same variant change by different requests. XBP20ACC ends with the
    // step itself, while XBP10ACC sends one more request after it. Their NEW listings differ too:
    // the first repeats the untouched P2, the second shows only the changed P1 and has no blank
    // line before the description.
    const VariantsFlow flows[] = {
        {"XBP20ACC",
         {"RS_VARIANT_CONTENTS_RFC", "RS_VARIANT_CONTENTS_RFC", "RS_VARIANT_TEXT_RFC", "RS_CHANGE_CREATED_VARIANT_RFC",
          "BAPI_XBP_JOB_ADD_ABAP_STEP"},
         "RS_CHANGE_CREATED_VARIANT_RFC",
         "OLD" + head + "Parameter 1: P1=3\nParameter 2: P2=I,EQ,4\n\nDescription: Old desc\n\n\nNEW" + head +
             "Parameter 1: P1=7\nParameter 2: P2=I,EQ,4\n\nDescription: New desc\n\n\n"},
        {"XBP10ACC",
         {"/ZORQVANT/VAR_SHOW", "/ZORQVANT/VAR_SHOW", "/ZORQVANT/VAR_MAN", "BAPI_XBP_JOB_ADD_ABAP_STEP",
          "/ZORQVANT/ABAP_STEP_PARM_ADD"},
         "/ZORQVANT/VAR_MAN",
         "OLD" + head + "Parameter 1: P1=3\nParameter 2: P2=I,EQ,4\n\nDescription: Old desc\n\n\nNEW" + head +
             "Parameter 1: P1=7\nDescription: New desc\n\n\n"},
    };
    for (const VariantsFlow& f : flows) {
        SCOPED_TRACE(f.account);
        // A new setup for each flow keeps the recorded requests and the job output of one account
        // out of the checks for the next.
        SapContainerSetup setup;
        // Answers for both request families are set for either account, so only the key comparison
        // below tells which family was used. SIGN I, OPTION EQ and LOW 4 arrive as separate fields
        // here and appear in the listing as P2=I,EQ,4.
        setup.answer("RS_VARIANT_CONTENTS_RFC",
                     SapContainerSetup::bapi_ok("RS_VARIANT_CONTENTS_RFC")
                         .table("VALUTAB",
                                {{{"SELNAME", "P1"}, {"KIND", "P"}, {"LOW", "3"}},
                                 {{"SELNAME", "P2"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "EQ"}, {"LOW", "4"}}},
                                0)
                         .str());
        setup.answer("RS_VARIANT_TEXT_RFC", SapContainerSetup::bapi_ok("RS_VARIANT_TEXT_RFC").param("V_TEXT", "Old desc").str());
        // Here the selection comes as one text, "I EQ 4", yet the listing is expected to show the
        // same I,EQ,4 as for the other account.
        setup.answer("/ZORQVANT/VAR_SHOW",
                     SapContainerSetup::bapi_ok("/ZORQVANT/VAR_SHOW")
                         .param("VAR_TEXT_OUT", "Old desc")
                         .table("NEW_VALUES", {{{"SELNAME", "P1"}, {"LOW", "3"}}, {{"SELNAME", "P2"}, {"LOW", "I EQ 4"}}}, 0)
                         .str());
        for (const char* key : {"RS_CHANGE_CREATED_VARIANT_RFC", "/ZORQVANT/VAR_MAN", "BAPI_XBP_JOB_ADD_ABAP_STEP",
                                "/ZORQVANT/ABAP_STEP_PARM_ADD"})
            setup.answer(key, SapContainerSetup::bapi_ok(key).str());
        ULVError err{};
        testsupport::VersionObject object = setup.open(f.account, nullptr, &err);
        ASSERT_NE(object, nullptr) << err.text;
        object->SetOrderno("42");
        object->SetRunno("3");

        RequestAttrs request;
        request.job("42", "3").add("SAPR3-ACCOUNT", f.account);
        // The name is given in lower case, while the listing and the step request are both
        // expected to carry V1.
        request.step(1, {{"PROGRAM", "ZPROG"}, {"VAR-NAME", "v1"}, {"VAR-DESCRIPTION", "New desc"}});
        // Only P1 is supplied, and its 7 differs from the stored 3, so OLD and NEW can be told
        // apart.
        request.variant(1, 1, {{"NAME", "P1"}, {"TYPE", "Simple"}, {"VALUE", "7"}});
        ASSERT_EQ(object->BE_ABAP_create_abap_step(1, "ADD", "NIGHTLY", "20260001", request.get(), &err), 0)
            << err.text;

        EXPECT_EQ(setup.keys(), f.keys);
        for (const auto& r : setup.requests()) {
            EXPECT_TRUE(r.well_formed) << r.parse_error;
            EXPECT_EQ(r.destination, f.account);
        }
        ASSERT_EQ(setup.requests(f.change_key).size(), 1u);
        const auto step = setup.requests("BAPI_XBP_JOB_ADD_ABAP_STEP");
        // This has to stop the test on a mismatch, because step[0] is read next.
        ASSERT_EQ(step.size(), 1u);
        EXPECT_EQ(step[0].params.at("ABAP_VARIANT_NAME"), "V1");
        EXPECT_EQ(setup.agent().job_output("42", "3"), f.listing);
    }
}

}  // namespace
