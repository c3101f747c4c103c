/*
 * Runs a chain of checks that ends in one enqueue call to the validation client. A condition that
 * isn't met returns success without a job, while a failed read, a submission without a bounty or a
 * refused job is an error. The job id is written back to the submission, and a later call tests
 * that id.
 */
#include "bounty/yara_ci_enqueue.h"

#include "bounty/artifact.h"
#include "data/client.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "svcclient/client.h"

namespace nq::bountyvalidation {

namespace br = data::bountyresponse;

Error EnqueueAfterCIGreen(const Context& ctx, const data::Client& db, const svcclient::Slot* validation,
                          const bountyartifact::Artifacts* artifacts, const yaraci::Summary& summary,
                          const Uuid& submission) {
  if (summary.overall_status != "success") return Error();
  // The shared pointer is taken once, so the client tested here is the one that enqueues, and it
  // stays alive through the call.
  std::shared_ptr<svcclient::Client> client = validation ? validation->Get() : nullptr;
  if (!client || !artifacts) return Error();
  // The bounty edge must be loaded with the row, since its ID selects the artifact below.
  auto row = db.BountyResponse().Query().Where(br::ID(submission)).With(br::Bounty).Only(ctx);
  if (!row.ok()) return Wrap(row.error(), "load submission: ");
  const auto& s = **row;
  if (s.RuleText.empty()) return Error();
  if (!s.Edges.Bounty) return Errorf("submission {} has no bounty", submission.String());
  // A repeated green run asks for no second job.
  if (!s.SvcJobID.IsNil()) return Error();
  auto artifact = artifacts->MetadataFor(ctx, s.Edges.Bounty->ID);
  if (!artifact.ok()) {
    // Having no artifact is a normal outcome; other lookup errors go to the caller.
    if (artifact.error().Is(bountyartifact::ErrArtifactNotFound())) return Error();
    return Wrap(artifact.error(), "load artifact: ");
  }
  svcclient::EnqueueInput in;
  in.SubmissionID = submission;
  in.BountyID = s.Edges.Bounty->ID;
  in.Engine = s.RuleEngine.empty() ? "yara" : s.RuleEngine;
  in.RuleText = s.RuleText;
  in.ArtifactKey = artifact->object_key;
  in.ArtifactPW = artifact->password;
  auto job = client->Enqueue(ctx, in);
  if (!job.ok()) {
    (void)db.BountyResponse().UpdateOneID(submission).SetSvcJobStatus("error").Save(ctx);
    return Wrap(job.error(), "svc enqueue: ");
  }
  auto saved = db.BountyResponse().UpdateOneID(submission).SetSvcJobID(job->ID).SetSvcJobStatus(job->Status).Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "persist svc_job_id: ");
  return Error();
}

}  // namespace nq::bountyvalidation
