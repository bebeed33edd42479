/*
 * Lets the shared command tables drive the in-process fixture by giving LibraryFixture the Driver
 * interface. A test names a command; run or run_all_answers looks up its table and passes this
 * object on, and the table calls back into the overrides for sessions, requests and replies.
 */
#pragma once
// The rows through the command table in the test's own process, as the
// driver of the shared tables.

#include "library/library_fixture.h"

namespace quillmorne::testing {

class Rows : public LibraryFixture, public Driver {
  protected:
    standin::Server& service() override { return server; }
    // The qualified name picks the fixture's version; unqualified, the override would call itself
    // without end.
    std::string sign_in() override { return LibraryFixture::sign_in(); }
    void sign_out() override { ASSERT_TRUE(auth->sign_out()); }
    bool signed_in() override { return auth->current_access_token().ok(); }
    // Holds because the fixture's sign_in selects this organisation each time.
    std::optional<std::string> selected_organization() override { return kSelectedOrg; }
    int expired_events() override { return LibraryFixture::expired_events(); }
    Driver::Reply call(const std::string& command, const util::Json& args,
                       bool short_timeouts) override {
        auto r = LibraryFixture::call(command, args, short_timeouts);
        return Driver::Reply{r.ok, std::move(r.value)};
    }
    bool has_short_timeouts() const override { return true; }

    void run(const std::string& command) { run_command_table(*this, command_cases(command)); }
    void run_all_answers(const std::string& command) {
        run_every_answer(*this, command_cases(command));
    }
};

}  // namespace quillmorne::testing
