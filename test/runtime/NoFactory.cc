// A library named like a module that exports no factory.
extern "C" int not_a_module()
{
  return 0;
}
