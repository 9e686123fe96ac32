import pytest

import helpers


@pytest.fixture
def tool():
    if not helpers.TOOL:
        pytest.skip("the korvane tool is not built")
    return helpers.TOOL
